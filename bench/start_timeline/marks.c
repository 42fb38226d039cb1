// A preloaded library for bench/start_timeline/run.sh: writes the wall-clock time of the steps
// of a start to the file named by START_MARKS, one line each ("<epoch ns> <pid> <program>
// <step>"): the libraries loaded (this library's constructor), main, the GTK and WebKit calls of
// the window's creation, the main loop, and each request of a registered URI scheme. It is
// inherited by the web and network processes, which mark their own steps. The same library is
// preloaded into the program and the anchor, so both pay its (small) cost alike.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int marks_fd = -1;
static char program[64] = "?";

static void mark(const char *step) {
    if (marks_fd < 0) return;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    char line[320];
    int n = snprintf(line, sizeof line, "%lld %d %s %s\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec,
                     (int)getpid(), program, step);
    if (n > 0) (void)!write(marks_fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

__attribute__((constructor)) static void start(void) {
    const char *file = getenv("START_MARKS");
    if (file == NULL) return;
    marks_fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    char exe[256];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        const char *base = strrchr(exe, '/');
        snprintf(program, sizeof program, "%.63s", base != NULL ? base + 1 : exe);
    }
    mark("libraries-loaded");
}

#define REAL(name) static __typeof__(name) *real; if (!real) real = (__typeof__(name) *)dlsym(RTLD_NEXT, #name)

typedef int gboolean;
typedef struct _GtkWidget GtkWidget;
typedef void WebKitWebView;
typedef void WebKitWebContext;
typedef void WebKitURISchemeRequest;
typedef void (*SchemeCallback)(WebKitURISchemeRequest *, void *);

gboolean gtk_init_check(int *argc, char ***argv);
void gtk_init(int *argc, char ***argv);
WebKitWebContext *webkit_web_context_new(void);
void gtk_widget_show_all(GtkWidget *w);
void webkit_web_view_load_uri(WebKitWebView *v, const char *uri);
void webkit_web_view_load_html(WebKitWebView *v, const char *content, const char *base);
void gtk_main(void);
void webkit_web_context_register_uri_scheme(WebKitWebContext *c, const char *scheme, SchemeCallback cb, void *data,
                                            void *destroy);

gboolean gtk_init_check(int *argc, char ***argv) {
    REAL(gtk_init_check);
    gboolean r = real(argc, argv);
    mark("gtk-init-done");
    return r;
}
void gtk_init(int *argc, char ***argv) {
    REAL(gtk_init);
    real(argc, argv);
    mark("gtk-init-done");
}
WebKitWebContext *webkit_web_context_new(void) {
    REAL(webkit_web_context_new);
    WebKitWebContext *r = real();
    mark("web-context-made");
    return r;
}
void gtk_widget_show_all(GtkWidget *w) {
    REAL(gtk_widget_show_all);
    real(w);
    mark("window-shown");
}
void webkit_web_view_load_uri(WebKitWebView *v, const char *uri) {
    REAL(webkit_web_view_load_uri);
    mark("load-uri");
    real(v, uri);
}
void webkit_web_view_load_html(WebKitWebView *v, const char *content, const char *base) {
    REAL(webkit_web_view_load_html);
    mark("load-html");
    real(v, content, base);
}
void gtk_main(void) {
    mark("main-loop");
    REAL(gtk_main);
    real();
}

static SchemeCallback scheme_callback;
static int scheme_requests;
static void on_scheme_request(WebKitURISchemeRequest *request, void *data) {
    static const char *(*get_uri)(WebKitURISchemeRequest *);
    if (!get_uri) get_uri = (const char *(*)(WebKitURISchemeRequest *))dlsym(RTLD_DEFAULT, "webkit_uri_scheme_request_get_uri");
    char step[240];
    snprintf(step, sizeof step, "request-%d %.200s", ++scheme_requests, get_uri != NULL ? get_uri(request) : "?");
    mark(step);
    scheme_callback(request, data);
}
void webkit_web_context_register_uri_scheme(WebKitWebContext *c, const char *scheme, SchemeCallback cb, void *data,
                                            void *destroy) {
    REAL(webkit_web_context_register_uri_scheme);
    scheme_callback = cb;
    real(c, scheme, on_scheme_request, data, destroy);
}

typedef int (*MainFunction)(int, char **, char **);
static MainFunction program_main;
static int marked_main(int argc, char **argv, char **envp) {
    mark("main");
    return program_main(argc, argv, envp);
}
int __libc_start_main(MainFunction main_fn, int argc, char **argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void *stack_end) {
    REAL(__libc_start_main);
    program_main = main_fn;
    return real(marked_main, argc, argv, init, fini, rtld_fini, stack_end);
}
