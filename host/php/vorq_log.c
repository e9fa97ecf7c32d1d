/* vorq_log.c: the extension's log: one JSON object per line, written with
 * one write() to the file named by vorq.log (opened for appending, so the
 * lines of several processes never mix), or to syslog when vorq.log is
 * "syslog". Verdict lines and lines about the extension itself share it. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"
#include "php_vorq.h"

#include <fcntl.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

/* Bounds of a line: each parameter is cut to PARAM_CUT bytes, at most
 * PARAM_COUNT of them are written, and the whole line fits LINE_SIZE. */
#define PARAM_CUT 256
#define PARAM_COUNT 3
#define LINE_SIZE 8192

static int log_fd = -1;
static bool log_failed;

typedef struct line {
    char buf[LINE_SIZE];
    size_t len;
    bool full;
} line;

static void put(line *l, const char *s, size_t n) {
    /* Keep room for the closing "}\n". */
    if (l->full || n > LINE_SIZE - 3 - l->len) {
        l->full = true;
        return;
    }
    memcpy(l->buf + l->len, s, n);
    l->len += n;
}

static void put_s(line *l, const char *s) { put(l, s, strlen(s)); }

/* A JSON string of `n` bytes: quotes, backslashes and control bytes are
 * escaped, and so is every byte above 0x7F (as \u00XX), so that the line is
 * valid JSON whatever bytes a parameter holds. */
static void put_json(line *l, const char *s, size_t n) {
    static const char hex[] = "0123456789abcdef";
    put(l, "\"", 1);
    for (size_t i = 0; i < n && !l->full; i++) {
        unsigned char c = (unsigned char)s[i];
        char esc[7];
        if (c == '"' || c == '\\') {
            esc[0] = '\\';
            esc[1] = (char)c;
            put(l, esc, 2);
        } else if (c == '\n') {
            put(l, "\\n", 2);
        } else if (c == '\t') {
            put(l, "\\t", 2);
        } else if (c < 0x20 || c > 0x7E) {
            esc[0] = '\\'; esc[1] = 'u'; esc[2] = '0'; esc[3] = '0';
            esc[4] = hex[c >> 4]; esc[5] = hex[c & 15];
            put(l, esc, 6);
        } else {
            put(l, (const char *)&c, 1);
        }
    }
    put(l, "\"", 1);
}

static void put_key(line *l, const char *key) {
    put_s(l, ",\"");
    put_s(l, key);
    put_s(l, "\":");
}

static void put_int(line *l, long long v) {
    char num[32];
    int n = snprintf(num, sizeof num, "%lld", v);
    put(l, num, (size_t)n);
}

static void start(line *l) {
    char when[40];
    struct timespec ts;
    struct tm tm;
    clock_gettime(CLOCK_REALTIME, &ts);
    gmtime_r(&ts.tv_sec, &tm);
    size_t n = strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
    snprintf(when + n, sizeof when - n, ".%03ldZ", ts.tv_nsec / 1000000);
    l->len = 0;
    l->full = false;
    put_s(l, "{\"time\":\"");
    put_s(l, when);
    put_s(l, "\",\"pid\":");
    put_int(l, (long long)getpid());
}

static void emit(line *l) {
    l->buf[l->len++] = '}';
    l->buf[l->len++] = '\n';
    const char *dest = VORQ_G(log);
    if (dest == NULL || *dest == '\0' || strcmp(dest, "syslog") == 0) {
        syslog(LOG_USER | LOG_WARNING, "vorq: %.*s", (int)(l->len - 1), l->buf);
        return;
    }
    if (log_fd < 0 && !log_failed) {
        log_fd = open(dest, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (log_fd < 0) {
            /* Said once, where PHP writes its own errors; never an error
             * for the script. */
            log_failed = true;
            php_log_err_with_severity("vorq: the log file named by vorq.log can't be opened", LOG_WARNING);
        }
    }
    if (log_fd >= 0) {
        ssize_t w = write(log_fd, l->buf, l->len);
        (void)w;
    }
}

void vorq_log_verdict(const char *func, const vorq_check_result *res, const char *action) {
    line l;
    start(&l);
    put_s(&l, ",\"event\":\"verdict\"");
    put_key(&l, "script");
    const char *script = vorq_isset_cur_php_fname() ? vorq_get_cur_php_fname() : "";
    put_json(&l, script, strlen(script));
    put_key(&l, "function");
    put_json(&l, func, strlen(func));
    put_key(&l, "rule_id");
    put_int(&l, res->rule_id);
    put_key(&l, "description");
    const char *d = res->description ? res->description : "";
    put_json(&l, d, strnlen(d, 1024));
    put_key(&l, "recognizer");
    const char *r = res->recognizer_name ? res->recognizer_name : "";
    put_json(&l, r, strlen(r));
    put_key(&l, "block_mode");
    put_int(&l, res->block_mode);
    put_key(&l, "action");
    put_json(&l, action, strlen(action));
    int count = vorq_get_params_new_numb();
    put_key(&l, "param_count");
    put_int(&l, count);
    put_key(&l, "params");
    put_s(&l, "[");
    for (int i = 0; i < count && i < PARAM_COUNT; i++) {
        int index = i, len = 0;
        const char *v = vorq_get_params_index_new(&index, &len);
        if (v == NULL) break;
        if (i) put_s(&l, ",");
        put_json(&l, v, len > PARAM_CUT ? PARAM_CUT : (size_t)len);
    }
    put_s(&l, "]");
    /* The request's kept variables (URI, host, method ...): where it came from. */
    put_key(&l, "request");
    put_s(&l, "[");
    const vorq_func_param_list *env = vorq_get_global_server();
    int n = 0;
    for (const vorq_func_param_node *e = env ? env->head : NULL; e != NULL && n < 21; e = e->next, n++) {
        if (n) put_s(&l, ",");
        put_json(&l, e->value, e->length > PARAM_CUT ? PARAM_CUT : (size_t)(e->length < 0 ? 0 : e->length));
    }
    put_s(&l, "]");
    if (l.full) {  /* cut somewhere: say so and keep the line valid */
        start(&l);
        put_s(&l, ",\"event\":\"verdict\"");
        put_key(&l, "function");
        put_json(&l, func, strnlen(func, 200));
        put_key(&l, "rule_id");
        put_int(&l, res->rule_id);
        put_key(&l, "action");
        put_json(&l, action, strlen(action));
        put_s(&l, ",\"cut\":true");
    }
    emit(&l);
}

void vorq_log_event(const char *event, const char *detail) {
    line l;
    start(&l);
    put_key(&l, "event");
    put_json(&l, event, strlen(event));
    put_key(&l, "message");
    put_json(&l, detail, strnlen(detail, 4096));
    emit(&l);
}

void vorq_log_close(void) {
    if (log_fd >= 0) close(log_fd);
    log_fd = -1;
    log_failed = false;
}
