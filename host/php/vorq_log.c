/* vorq_log.c: the extension's log: one JSON object per line, written with
 * one write() to the file named by vorq.log (opened for appending, so the
 * lines of several processes never mix), or sent as one datagram to the
 * system log socket when vorq.log is "syslog". Verdict lines and lines about
 * the extension itself share it.
 *
 * The log is written by every PHP process, whose scripts (and their clients)
 * may be hostile, and by the php-fpm master, which runs as root:
 *  - the file is opened without following a symbolic link, without blocking
 *    on a FIFO, and only a regular file is kept;
 *  - a root process never opens it outside a request: lines of the FPM
 *    master at module start are held here and written by each worker, which
 *    inherits them, at its first request (after it dropped privileges);
 *  - a failed open is retried at most once a second, and a file renamed or
 *    removed under the process (rotation) is opened again, looked at at most
 *    once a second; the clock is CLOCK_MONOTONIC_COARSE, read without a
 *    system call, so a line costs one write() while nothing changed;
 *  - syslog lines go through a socket of our own, never through libc's
 *    syslog(), whose tag and options (LOG_PERROR) belong to the script.
 * One PHP thread per process: the line buffer and the state are static, so
 * that no stack frame on the call path holds a line. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"
#include "php_vorq.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

/* Bounds of a line: "params" holds at most PARAM_COUNT parameters, each cut
 * to PARAM_CUT bytes (request variables too; "table_params" holds every
 * parameter whole while the line has room), and the whole line fits
 * LINE_SIZE. The last TAIL_ROOM bytes are kept for what closes a line
 * ("]" of the request list, ",\"cut\":true", "}\n"). */
#define PARAM_CUT 256
#define PARAM_COUNT 3
#define REQUEST_COUNT 21
#define LINE_SIZE 8192
#define TAIL_ROOM 16
#define LINE_CAP (LINE_SIZE - TAIL_ROOM)

/* Lines held for the next request start: at most HOLD_LINES in HOLD_SIZE bytes. */
#define HOLD_SIZE 8192
#define HOLD_LINES 4

/* Milliseconds between two opens of the file (or connects to the log
 * socket) after a failure, and between two looks at the file's path. */
#define RETRY_MS 1000

#define SYSLOG_PATH "/dev/log"

typedef struct line {
    char buf[LINE_SIZE];
    size_t len;
    size_t cap; /* what the texts may fill: LINE_CAP, less while room is kept for later keys */
    bool full;  /* something did not fit (a text is cut, or left out) */
} line;

static line the_line;

/* The file of vorq.log: its descriptor, the device and inode it was opened
 * as, and when it was last opened (or tried) and looked at. */
static int file_fd = -1;
static dev_t file_dev;
static ino_t file_ino;
static bool file_tried;
static int64_t file_tried_at, file_looked_at;
static bool said_open_failure;  /* PHP's error log was told, in this process */

/* Our connection to the system log. */
static int syslog_fd = -1;
static bool syslog_tried;
static int64_t syslog_tried_at;

/* A request has started in this process: its lines are its own. */
static bool request_seen;

static char held[HOLD_SIZE];
static size_t held_len;
static int held_count;

static pid_t cached_pid;

/* ------------------------------------------------------------------------
 * Clock and process
 * ------------------------------------------------------------------------ */

static int64_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* The process's id; a forked child (an FPM worker) says its own "can't be
 * opened" line once. No fork handler is registered: it would outlive the
 * module when PHP unloads it. */
static pid_t current_pid(void) {
    pid_t pid = getpid();
    if (pid != cached_pid) {
        if (cached_pid != 0) said_open_failure = false;
        cached_pid = pid;
    }
    return pid;
}

/* ------------------------------------------------------------------------
 * Building a line
 * ------------------------------------------------------------------------ */

static void put(line *l, const char *s, size_t n) {
    if (l->full || l->len > l->cap || n > l->cap - l->len) {
        l->full = true;
        return;
    }
    memcpy(l->buf + l->len, s, n);
    l->len += n;
}

static void put_s(line *l, const char *s) { put(l, s, strlen(s)); }

/* What closes a line: always fits, in the room kept after LINE_CAP. */
static void put_tail(line *l, const char *s) {
    size_t n = strlen(s);
    if (n > LINE_SIZE - l->len) return;  /* never: TAIL_ROOM holds every tail */
    memcpy(l->buf + l->len, s, n);
    l->len += n;
}

/* A JSON string of `n` bytes: quotes, backslashes and control bytes are
 * escaped, and so is every byte above 0x7E (as \u00XX), so that the line is
 * valid JSON whatever bytes a parameter holds. When the line has no room for
 * all of it, the string is cut at a byte (never inside an escape), closed,
 * and the line marked full. */
static void put_json(line *l, const char *s, size_t n) {
    static const char hex[] = "0123456789abcdef";
    if (l->full || l->len > l->cap || l->cap - l->len < 2) {
        l->full = true;
        return;
    }
    char *out = l->buf + l->len;
    size_t room = l->cap - l->len - 1; /* the closing quote */
    size_t o = 0;
    out[o++] = '"';
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        char esc[6];
        size_t k;
        if (c == '"' || c == '\\') {
            esc[0] = '\\';
            esc[1] = (char)c;
            k = 2;
        } else if (c == '\n') {
            esc[0] = '\\';
            esc[1] = 'n';
            k = 2;
        } else if (c == '\t') {
            esc[0] = '\\';
            esc[1] = 't';
            k = 2;
        } else if (c < 0x20 || c > 0x7E) {
            esc[0] = '\\'; esc[1] = 'u'; esc[2] = '0'; esc[3] = '0';
            esc[4] = hex[c >> 4]; esc[5] = hex[c & 15];
            k = 6;
        } else {
            esc[0] = (char)c;
            k = 1;
        }
        if (k > room - o) {
            l->full = true;
            break;
        }
        memcpy(out + o, esc, k);
        o += k;
    }
    out[o++] = '"';
    l->len += o;
}

/* The bytes put_json writes for `n` bytes of `s` when nothing is cut. */
static size_t json_size(const char *s, size_t n) {
    size_t k = 2;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        k += c == '"' || c == '\\' || c == '\n' || c == '\t' ? 2 : c < 0x20 || c > 0x7E ? 6 : 1;
    }
    return k;
}

/* ,"key": in one piece (never half a key). */
static void put_key(line *l, const char *key) {
    size_t n = strlen(key);
    if (l->full || l->len > l->cap || n + 4 > l->cap - l->len) {
        l->full = true;
        return;
    }
    char *out = l->buf + l->len;
    out[0] = ',';
    out[1] = '"';
    memcpy(out + 2, key, n);
    out[n + 2] = '"';
    out[n + 3] = ':';
    l->len += n + 4;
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
    l->cap = LINE_CAP;
    l->full = false;
    put_s(l, "{\"time\":\"");
    put_s(l, when);
    put_s(l, "\",\"pid\":");
    put_int(l, (long long)current_pid());
}

/* ------------------------------------------------------------------------
 * Where a line goes
 * ------------------------------------------------------------------------ */

static bool to_syslog(void) {
    const char *dest = VORQ_G(log);
    return dest == NULL || *dest == '\0' || strcmp(dest, "syslog") == 0;
}

/* Opens the log file for appending: never through a symbolic link, never
 * waiting for a FIFO's reader, and only a regular file is kept. The file's
 * identity goes to *st. */
static int open_file(const char *path, struct stat *st) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
    if (fd < 0) return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

static void open_failed(void) {
    /* Said once per process, where PHP writes its own errors; never an
     * error for the script. */
    if (said_open_failure) return;
    said_open_failure = true;
    php_log_err_with_severity("vorq: the log file named by vorq.log can't be opened", LOG_WARNING);
}

static void write_file(const char *path, const char *s, size_t n) {
    int64_t now = now_ms();
    struct stat st;
    if (file_fd >= 0 && now - file_looked_at >= RETRY_MS) {
        /* Renamed or removed (rotated), or replaced: open the path again;
         * until that works the lines go on to the file held open. */
        file_looked_at = now;
        if (lstat(path, &st) != 0 || st.st_dev != file_dev || st.st_ino != file_ino) {
            int fd = open_file(path, &st);
            if (fd >= 0) {
                close(file_fd);
                file_fd = fd;
                file_dev = st.st_dev;
                file_ino = st.st_ino;
            } else {
                open_failed();
            }
        }
    }
    if (file_fd < 0) {
        if (file_tried && now - file_tried_at < RETRY_MS) return;  /* dropped */
        file_tried = true;
        file_tried_at = now;
        file_fd = open_file(path, &st);
        if (file_fd < 0) {
            open_failed();
            return;
        }
        file_dev = st.st_dev;
        file_ino = st.st_ino;
        file_looked_at = now;
    }
    ssize_t w = write(file_fd, s, n);
    (void)w;
}

static int syslog_connect(void) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, SYSLOG_PATH, sizeof SYSLOG_PATH);
    if (connect(fd, (const struct sockaddr *)&addr, sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* One datagram in RFC 3164 form, "<12>Mmm dd hh:mm:ss vorq[pid]: " and the
 * JSON text (`n` bytes, no newline): facility user, level warning. A full
 * socket drops the line (PHP never waits for the system log); a socket
 * that went away (the log daemon restarted) is connected again, at most
 * once a second. */
static void send_syslog(const char *s, size_t n) {
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int64_t now = now_ms();
    if (syslog_fd < 0 && syslog_tried && now - syslog_tried_at < RETRY_MS) return;  /* dropped */
    char head[64];
    struct timespec ts;
    struct tm tm;
    clock_gettime(CLOCK_REALTIME, &ts);
    localtime_r(&ts.tv_sec, &tm);
    int hn = snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d vorq[%ld]: ", LOG_USER | LOG_WARNING,
                      months[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                      (long)current_pid());
    if (hn < 0 || hn >= (int)sizeof head) return;
    struct iovec iov[2];
    iov[0].iov_base = head;
    iov[0].iov_len = (size_t)hn;
    iov[1].iov_base = (void *)s;
    iov[1].iov_len = n;
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    for (int attempt = 0; attempt < 2; attempt++) {
        if (syslog_fd < 0) {
            if (syslog_tried && now - syslog_tried_at < RETRY_MS) return;
            syslog_tried = true;
            syslog_tried_at = now;
            syslog_fd = syslog_connect();
            if (syslog_fd < 0) return;
        }
        if (sendmsg(syslog_fd, &msg, MSG_NOSIGNAL) >= 0) return;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR) return;
        close(syslog_fd);
        syslog_fd = -1;
    }
}

/* One finished line ("...}\n", `n` bytes) to its destination. */
static void deliver(const char *s, size_t n) {
    if (to_syslog()) {
        send_syslog(s, n - 1);
        return;
    }
    write_file(VORQ_G(log), s, n);
}

static void emit(line *l) {
    /* A root process outside a request is the FPM master at module start
     * (or a root CLI before its request): it opens nothing for its workers
     * to inherit. The line waits for the request start of whoever runs it. */
    if (!request_seen && geteuid() == 0) {
        if (held_count < HOLD_LINES && l->len <= HOLD_SIZE - held_len) {
            memcpy(held + held_len, l->buf, l->len);
            held_len += l->len;
            held_count++;
        } else {
            held_count = HOLD_LINES;  /* full: later lines are dropped too */
        }
        return;
    }
    deliver(l->buf, l->len);
}

void vorq_log_request_start(void) {
    request_seen = true;
    if (held_count == 0) return;
    /* JSON lines hold no raw newline: each ends at its own. */
    size_t off = 0;
    while (off < held_len) {
        const char *nl = memchr(held + off, '\n', held_len - off);
        size_t end = nl ? (size_t)(nl - held) + 1 : held_len;
        deliver(held + off, end - off);
        off = end;
    }
    held_len = 0;
    held_count = 0;
}

/* ------------------------------------------------------------------------
 * Lines
 * ------------------------------------------------------------------------ */

/* How much of each text a verdict line keeps. The stages are tried in order
 * until the line fits: the request variables shorter, then as many of them
 * as fit (the others dropped), then the parameters shorter; the last stage
 * fits whatever the texts hold: at most 1024 bytes of script (its end),
 * 64 of function, description and recognizer, 3 parameters of 16 bytes,
 * each byte at most 6 when escaped, come to about 7900 bytes with the keys
 * and numbers, under LINE_CAP.
 *
 * What the call was judged on (the queue text and every parameter of the
 * table) comes after the request variables, so that a reader of the older
 * keys finds them where they were. Its room is kept before the variables
 * are written: the variables are dropped before any of it is cut. Until the
 * last stage it is whole or the stage fails; in the last stage it gets what
 * the line has left, and its lengths (written first, always whole) tell a
 * reader which text is cut. */
typedef struct cuts {
    size_t param;        /* bytes of each parameter */
    size_t request;      /* bytes of each request variable */
    bool whole_request;  /* every variable must fit, else the next stage */
    size_t description;
    size_t script;       /* the script name's last bytes */
    size_t name;         /* function and recognizer */
} cuts;

static const cuts stages[] = {
    {PARAM_CUT, PARAM_CUT, true, 1024, 4096, 200},
    {PARAM_CUT, 64, false, 1024, 4096, 200},
    {64, 64, false, 1024, 4096, 200},
    {16, 64, false, 256, 4096, 200},
    {16, 64, false, 64, 1024, 64},
};
#define STAGE_COUNT (sizeof stages / sizeof stages[0])

/* What the call was judged on, for a replay: the queue text the library's
 * last judgement started from (when the parameters in the table are that
 * call's: not for a function that is only write-logged) and every
 * parameter as the table holds it. Written as
 *   ,"queue_len":N,"table_lengths":[n,...],"queue":"...","table_params":["...",...]
 * the numbers first, so that they are whole whatever is cut after them. */
typedef struct judged {
    int queue_len;          /* -1: the call was not judged */
    int count;              /* parameters in the table */
    char numbers[256];      /* ,"queue_len":N,"table_lengths":[...] */
    size_t numbers_len;
} judged;

/* The judged queue, copied out of the library (its newest letter as judged,
 * before the chain may have upper-cased it). A queue holds at most 512
 * entries of two bytes; a longer one would be cut, its length still whole. */
static char judged_queue[2048];

static size_t judged_size(judged *j) {
    j->queue_len = vorq_judged_queue(judged_queue, (int)sizeof judged_queue);
    j->count = vorq_get_params_new_numb();
    if (j->count < 0) j->count = 0;
    size_t o = 0;
    int w;
    if (j->queue_len >= 0) {
        w = snprintf(j->numbers, sizeof j->numbers, ",\"queue_len\":%d", j->queue_len);
        o = w > 0 ? (size_t)w : 0;
    }
    w = snprintf(j->numbers + o, sizeof j->numbers - o, ",\"table_lengths\":[");
    o += w > 0 ? (size_t)w : 0;
    for (int i = 0; i < j->count; i++) {
        int index = i, len = 0;
        if (vorq_get_params_index_new(&index, &len) == NULL) len = 0;
        w = snprintf(j->numbers + o, sizeof j->numbers - o, "%s%d", i ? "," : "", len < 0 ? 0 : len);
        if (w < 0 || (size_t)w >= sizeof j->numbers - o - 1) { /* never: 10 parameters take ~120 bytes */
            j->count = i;
            break;
        }
        o += (size_t)w;
    }
    j->numbers[o++] = ']';
    j->numbers_len = o;

    size_t need = o;
    if (j->queue_len >= 0) {
        size_t q = (size_t)j->queue_len < sizeof judged_queue ? (size_t)j->queue_len : sizeof judged_queue;
        need += strlen(",\"queue\":") + json_size(judged_queue, q);
    }
    need += strlen(",\"table_params\":[");
    for (int i = 0; i < j->count; i++) {
        int index = i, len = 0;
        const char *v = vorq_get_params_index_new(&index, &len);
        need += (i ? 1 : 0) + json_size(v ? v : "", v && len > 0 ? (size_t)len : 0);
    }
    return need; /* the closing "]" is in the tail room */
}

/* Writes what judged_size measured; what does not fit is cut at the end: a
 * text cut short (its length says so) and the parameters after it left out. */
static void put_judged(line *l, const judged *j) {
    put(l, j->numbers, j->numbers_len);
    if (l->full) return;
    if (j->queue_len >= 0) {
        if (l->cap - l->len < strlen(",\"queue\":") + 2) {
            l->full = true;
            return;
        }
        put_key(l, "queue");
        size_t q = (size_t)j->queue_len < sizeof judged_queue ? (size_t)j->queue_len : sizeof judged_queue;
        put_json(l, judged_queue, q);
        if (l->full) return;
    }
    if (l->cap - l->len < strlen(",\"table_params\":[")) {
        l->full = true;
        return;
    }
    put_key(l, "table_params");
    put_s(l, "[");
    for (int i = 0; i < j->count; i++) {
        int index = i, len = 0;
        const char *v = vorq_get_params_index_new(&index, &len);
        size_t mark = l->len;
        if (i) put_s(l, ",");
        put_json(l, v ? v : "", v && len > 0 ? (size_t)len : 0);
        if (l->len == mark || (i && l->len == mark + 1)) { /* nothing of it fitted: no dangling comma */
            l->len = mark;
            l->full = true;
        }
        if (l->full) break;
    }
    put_tail(l, "]");
}

/* Builds the verdict line with the cuts `c`, closed but for "}\n": false
 * when it does not fit. */
static bool build_verdict(line *l, const char *func, const vorq_check_result *res, const char *action,
                          const cuts *c, bool cut, bool last) {
    start(l);
    put_s(l, ",\"event\":\"verdict\"");
    put_key(l, "script");
    const char *script = vorq_isset_cur_php_fname() ? vorq_get_cur_php_fname() : "";
    size_t slen = strnlen(script, 8192);
    if (slen > c->script) {
        script += slen - c->script;
        slen = c->script;
        cut = true;
    }
    put_json(l, script, slen);
    put_key(l, "function");
    put_json(l, func, strnlen(func, c->name));
    put_key(l, "rule_id");
    put_int(l, res->rule_id);
    put_key(l, "description");
    const char *d = res->description ? res->description : "";
    put_json(l, d, strnlen(d, c->description));
    put_key(l, "recognizer");
    const char *r = res->recognizer_name ? res->recognizer_name : "";
    put_json(l, r, strnlen(r, c->name));
    put_key(l, "block_mode");
    put_int(l, res->block_mode);
    put_key(l, "action");
    put_json(l, action, strnlen(action, 64));
    int count = vorq_get_params_new_numb();
    put_key(l, "param_count");
    put_int(l, count);
    put_key(l, "params");
    put_s(l, "[");
    for (int i = 0; i < count && i < PARAM_COUNT; i++) {
        int index = i, len = 0;
        const char *v = vorq_get_params_index_new(&index, &len);
        if (v == NULL) break;
        if (i) put_s(l, ",");
        size_t n = len < 0 ? 0 : (size_t)len;
        put_json(l, v, n > c->param ? c->param : n);
    }
    put_s(l, "]");
    /* The request's kept variables (URI, host, method ...): where it came
     * from; the room of the judged texts and of "]" is kept first. */
    put_key(l, "request");
    put_s(l, "[");
    if (l->full) return false;
    judged j;
    size_t need = judged_size(&j);
    size_t room = LINE_CAP - l->len - 1;
    if (need > room) {
        if (!last) return false;
        need = room;
    }
    l->cap = LINE_CAP - need - 1;
    const vorq_func_param_list *env = vorq_get_global_server();
    int n = 0;
    for (const vorq_func_param_node *e = env ? env->head : NULL; e != NULL && n < REQUEST_COUNT; e = e->next) {
        size_t mark = l->len;
        if (n) put_s(l, ",");
        size_t len = e->length < 0 ? 0 : (size_t)e->length;
        put_json(l, e->value, len > c->request ? c->request : len);
        if (l->full) {
            if (c->whole_request) return false;
            l->len = mark;
            l->full = false;
            cut = true;
            break;
        }
        n++;
    }
    l->cap = LINE_CAP;
    put_s(l, "]");
    put_judged(l, &j);
    if (l->full) cut = true;
    if (cut) put_tail(l, ",\"cut\":true");
    return true;
}

void vorq_log_verdict(const char *func, const vorq_check_result *res, const char *action) {
    vorq_count_verdict(action);
    line *l = &the_line;
    for (size_t s = 0; s < STAGE_COUNT; s++) {
        if (build_verdict(l, func, res, action, &stages[s], s > 0, s + 1 == STAGE_COUNT)) break;
    }
    put_tail(l, "}\n");
    emit(l);
}

void vorq_log_event(const char *event, const char *detail) {
    line *l = &the_line;
    start(l);
    put_key(l, "event");
    put_json(l, event, strnlen(event, 200));
    put_key(l, "message");
    put_json(l, detail, strnlen(detail, 4096));
    if (l->full) put_tail(l, ",\"cut\":true");
    put_tail(l, "}\n");
    emit(l);
}

void vorq_log_close(void) {
    if (file_fd >= 0) close(file_fd);
    file_fd = -1;
    file_tried = false;
    if (syslog_fd >= 0) close(syslog_fd);
    syslog_fd = -1;
    syslog_tried = false;
    said_open_failure = false;
    /* Held lines stay: a pool's own log, named after the module started,
     * closes the master's destination before they are written. */
}
