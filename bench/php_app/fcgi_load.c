/* fcgi_load: a FastCGI load generator for php-fpm over a Unix socket. CLIENTS
 * threads each send GET requests of a URL list in turn (one connection per
 * request, the variables a web server in front of php-fpm passes) for SECONDS
 * and count the answers; or, with -d, each URL once, its answer saved.
 *
 *   fcgi_load -s SOCK -r DOCROOT -u URLS -c CLIENTS -t SECONDS [-e REFDIR]
 *   fcgi_load -s SOCK -r DOCROOT -u URLS -d OUTDIR [-k CLIENT]
 *
 * URLS: one request a line, "SCRIPT QUERY" (script relative to DOCROOT; the
 * query may be empty); repeat a line to weight it. Client k starts at line k.
 * Prints "requests N seconds S rps R failed F status G stderr E changed C":
 * failed = no complete answer, status = a Status header (a blocked or failed
 * page), stderr = answers with FastCGI error output, changed = answers that
 * differ from REFDIR/<line> (the -d answer of the same line), after the
 * request-time parts that differ between any two requests are cut out. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

enum { MAX_URLS = 256, MAX_ANSWER = 4 << 20, MAX_PARAMS = 8192 };

static const char *sock_path, *docroot;
static char *scripts[MAX_URLS], *queries[MAX_URLS];
static int n_urls;
static char *ref[MAX_URLS];
static size_t ref_len[MAX_URLS];
static double seconds = 5;
static atomic_long n_done, n_failed, n_status, n_stderr, n_changed;
static struct timespec deadline;

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static size_t put_pair(unsigned char *p, size_t at, const char *name, const char *value) {
    size_t nl = strlen(name), vl = strlen(value);
    if (at + nl + vl + 8 > MAX_PARAMS) return at;
    size_t lens[2] = {nl, vl};
    for (int i = 0; i < 2; i++) {
        if (lens[i] < 128) {
            p[at++] = (unsigned char)lens[i];
        } else {
            p[at++] = (unsigned char)(0x80 | (lens[i] >> 24));
            p[at++] = (unsigned char)(lens[i] >> 16);
            p[at++] = (unsigned char)(lens[i] >> 8);
            p[at++] = (unsigned char)lens[i];
        }
    }
    memcpy(p + at, name, nl);
    memcpy(p + at + nl, value, vl);
    return at + nl + vl;
}

static void header(unsigned char *h, int type, size_t len) {
    h[0] = 1; h[1] = (unsigned char)type; h[2] = 0; h[3] = 1;
    h[4] = (unsigned char)(len >> 8); h[5] = (unsigned char)len; h[6] = 0; h[7] = 0;
}

static int write_all(int fd, const void *buf, size_t len) {
    const char *p = buf;
    while (len) {
        ssize_t w = write(fd, p, len);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        p += w; len -= (size_t)w;
    }
    return 0;
}

static int read_all(int fd, void *buf, size_t len) {
    char *p = buf;
    while (len) {
        ssize_t r = read(fd, p, len);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        p += r; len -= (size_t)r;
    }
    return 0;
}

/* One request of line i as client c. Returns the answer's length in out (its
 * standard output), -1 when no complete answer came; *err is set when the
 * answer had error output. */
static long request(int i, int c, char *out, int *err) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    struct sockaddr_un a = {.sun_family = AF_UNIX};
    snprintf(a.sun_path, sizeof a.sun_path, "%s", sock_path);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) { close(fd); return -1; }

    char filename[1024], name[1100], uri[2048], cookie[96], port[16];
    snprintf(filename, sizeof filename, "%s/%s", docroot, scripts[i]);
    snprintf(name, sizeof name, "/%s", scripts[i]); /* the script's path, without the query */
    snprintf(uri, sizeof uri, "/%s%s%s", scripts[i], queries[i][0] ? "?" : "", queries[i]);
    /* A browsing visitor keeps its session: one cookie per client. */
    snprintf(cookie, sizeof cookie, "DokuWiki=benchclient%02dsession%016d", c, c);
    snprintf(port, sizeof port, "%d", 40000 + c);
    static const unsigned char begin[16] = {1, 1, 0, 1, 0, 8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    unsigned char p[8 + MAX_PARAMS + 16];
    size_t n = 8;
    const char *pairs[][2] = {
        {"GATEWAY_INTERFACE", "CGI/1.1"}, {"SERVER_SOFTWARE", "bench"}, {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"REQUEST_SCHEME", "http"}, {"REQUEST_METHOD", "GET"}, {"QUERY_STRING", queries[i]},
        {"REQUEST_URI", uri}, {"DOCUMENT_URI", name}, {"SCRIPT_NAME", name}, {"SCRIPT_FILENAME", filename},
        {"DOCUMENT_ROOT", docroot}, {"CONTENT_TYPE", ""}, {"CONTENT_LENGTH", ""},
        {"SERVER_NAME", "wiki.example"}, {"SERVER_ADDR", "127.0.0.1"}, {"SERVER_PORT", "80"},
        {"REMOTE_ADDR", "127.0.0.1"}, {"REMOTE_PORT", port}, {"REDIRECT_STATUS", "200"},
        {"HTTP_HOST", "wiki.example"},
        {"HTTP_USER_AGENT", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"},
        {"HTTP_ACCEPT", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
        {"HTTP_ACCEPT_LANGUAGE", "en-GB,en;q=0.7"}, {"HTTP_ACCEPT_ENCODING", "identity"},
        {"HTTP_COOKIE", cookie},
    };
    for (size_t k = 0; k < sizeof pairs / sizeof pairs[0]; k++) n = put_pair(p, n, pairs[k][0], pairs[k][1]);
    header(p, 4, n - 8);
    header(p + n, 4, 0);
    header(p + n + 8, 5, 0);
    int ok = write_all(fd, begin, sizeof begin) == 0 && write_all(fd, p, n + 16) == 0;
    long len = 0;
    *err = 0;
    while (ok) {
        unsigned char h[8], pad[256];
        if (read_all(fd, h, 8) != 0) { ok = 0; break; }
        size_t cl = ((size_t)h[4] << 8) | h[5], pl = h[6];
        if (h[1] == 3) { /* end of request */
            unsigned char body[8];
            ok = cl == 8 && read_all(fd, body, 8) == 0;
            break;
        }
        if (h[1] == 6 && (size_t)len + cl <= MAX_ANSWER) {
            if (read_all(fd, out + len, cl) != 0) { ok = 0; break; }
            len += (long)cl;
        } else {
            if (h[1] == 7 && cl) *err = 1;
            for (size_t left = cl; left;) {
                size_t k = left < sizeof pad ? left : sizeof pad;
                if (read_all(fd, pad, k) != 0) { ok = 0; break; }
                left -= k;
            }
        }
        if (ok && pl && read_all(fd, pad, pl) != 0) ok = 0;
    }
    close(fd);
    return ok ? len : -1;
}

/* Cuts out what differs between any two requests of the same page: the
 * background task's image carries the time of the request. */
static size_t normalize(char *b, size_t len) {
    static const char mark[] = "taskrunner.php?";
    size_t w = 0;
    for (size_t r = 0; r < len;) {
        if (len - r >= sizeof mark - 1 && memcmp(b + r, mark, sizeof mark - 1) == 0) {
            while (r < len && b[r] != '"') r++;
            continue;
        }
        b[w++] = b[r++];
    }
    return w;
}

static int has_status(const char *b, size_t len) {
    /* Only the headers, up to the first empty line. */
    const char *end = memmem(b, len, "\r\n\r\n", 4);
    size_t hl = end ? (size_t)(end - b) : len;
    if (hl >= 8 && memcmp(b, "Status: ", 8) == 0) return 1;
    return memmem(b, hl, "\nStatus: ", 9) != NULL;
}

static void *client(void *arg) {
    int c = (int)(long)arg;
    char *out = malloc(MAX_ANSWER);
    if (!out) return NULL;
    for (int i = c % n_urls;; i = (i + 1) % n_urls) {
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        if (t.tv_sec > deadline.tv_sec || (t.tv_sec == deadline.tv_sec && t.tv_nsec >= deadline.tv_nsec)) break;
        int err;
        long len = request(i, c, out, &err);
        if (len < 0) { atomic_fetch_add(&n_failed, 1); continue; }
        atomic_fetch_add(&n_done, 1);
        if (err) atomic_fetch_add(&n_stderr, 1);
        if (has_status(out, (size_t)len)) atomic_fetch_add(&n_status, 1);
        if (ref[i]) {
            size_t l = normalize(out, (size_t)len);
            if (l != ref_len[i] || memcmp(out, ref[i], l) != 0) atomic_fetch_add(&n_changed, 1);
        }
    }
    free(out);
    return NULL;
}

static void usage(void) {
    fprintf(stderr, "usage: fcgi_load -s SOCK -r DOCROOT -u URLS (-c CLIENTS -t SECONDS [-e REFDIR] | -d OUTDIR)\n");
    exit(2);
}

int main(int argc, char **argv) {
    const char *urls = NULL, *dump = NULL, *refdir = NULL;
    int clients = 8, as_client = 0, o;
    while ((o = getopt(argc, argv, "s:r:u:c:t:d:e:k:")) != -1) {
        switch (o) {
        case 's': sock_path = optarg; break;
        case 'r': docroot = optarg; break;
        case 'u': urls = optarg; break;
        case 'c': clients = atoi(optarg); break;
        case 't': seconds = atof(optarg); break;
        case 'd': dump = optarg; break;
        case 'e': refdir = optarg; break;
        case 'k': as_client = atoi(optarg); break;
        default: usage();
        }
    }
    if (!sock_path || !docroot || !urls || clients < 1 || clients > 256 || seconds <= 0) usage();
    FILE *f = fopen(urls, "r");
    if (!f) { perror(urls); return 1; }
    char line[2048];
    while (n_urls < MAX_URLS && fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = 0;
        if (!line[0] || line[0] == '#') continue;
        char *sp = strchr(line, ' ');
        if (sp) *sp = 0;
        scripts[n_urls] = strdup(line);
        queries[n_urls] = strdup(sp ? sp + 1 : "");
        n_urls++;
    }
    fclose(f);
    if (!n_urls) { fprintf(stderr, "%s: no URL\n", urls); return 1; }

    if (dump) {
        char *out = malloc(MAX_ANSWER);
        int bad = 0;
        for (int i = 0; i < n_urls && out; i++) {
            int err;
            long len = request(i, as_client, out, &err);
            if (len < 0 || err || has_status(out, (size_t)len)) bad++;
            if (len < 0) continue;
            size_t l = normalize(out, (size_t)len);
            char path[1200];
            snprintf(path, sizeof path, "%s/%d", dump, i);
            FILE *w = fopen(path, "wb");
            if (!w || fwrite(out, 1, l, w) != l) { perror(path); return 1; }
            fclose(w);
        }
        free(out);
        if (bad) fprintf(stderr, "fcgi_load: %d answers failed, had a Status header or error output\n", bad);
        return bad ? 1 : 0;
    }

    for (int i = 0; refdir && i < n_urls; i++) {
        char path[1200];
        snprintf(path, sizeof path, "%s/%d", refdir, i);
        FILE *r = fopen(path, "rb");
        if (!r) { perror(path); return 1; }
        ref[i] = malloc(MAX_ANSWER);
        ref_len[i] = ref[i] ? fread(ref[i], 1, MAX_ANSWER, r) : 0;
        fclose(r);
    }
    pthread_t t[256];
    double start = now();
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += (time_t)seconds;
    deadline.tv_nsec += (long)((seconds - (double)(time_t)seconds) * 1e9);
    if (deadline.tv_nsec >= 1000000000L) { deadline.tv_sec++; deadline.tv_nsec -= 1000000000L; }
    for (int c = 0; c < clients; c++) pthread_create(&t[c], NULL, client, (void *)(long)c);
    for (int c = 0; c < clients; c++) pthread_join(t[c], NULL);
    double took = now() - start;
    long done = atomic_load(&n_done);
    printf("requests %ld seconds %.3f rps %.2f failed %ld status %ld stderr %ld changed %ld\n", done, took,
           (double)done / took, atomic_load(&n_failed), atomic_load(&n_status), atomic_load(&n_stderr),
           atomic_load(&n_changed));
    return 0;
}
