// Preloaded into a WebKitGTK program (and so into its web and network processes): appends one
// line per start-up mark to the file named by VEXMORA_TRACE_LOG, as
// "<ms of the wall clock> <pid> <process name> <mark>". Used by bench/startup-trace.sh to say
// where a start's time goes; never linked into the application.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _WebKitURISchemeResponse WebKitURISchemeResponse;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _GInputStream GInputStream;
typedef struct _JSCValue JSCValue;

static void mark(const char* what, const char* detail) {
  const char* file = getenv("VEXMORA_TRACE_LOG");
  if (!file) return;
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  char name[32] = "?";
  FILE* comm = fopen("/proc/self/comm", "r");
  if (comm) {
    if (fgets(name, sizeof name, comm)) name[strcspn(name, "\n ")] = 0;
    fclose(comm);
  }
  // One write per line, so that marks of several processes never interleave.
  char line[256];
  int n = snprintf(line, sizeof line, "%lld.%03ld %d %s %s %.120s\n",
                   (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000, (t.tv_nsec / 1000) % 1000,
                   getpid(), name, what, detail ? detail : "");
  for (char* p = line; p < line + n - 1; p++)
    if (*p == '\n') *p = ' ';
  FILE* out = fopen(file, "a");
  if (!out) return;
  fwrite(line, 1, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1, out);
  fclose(out);
}

__attribute__((constructor)) static void started(void) {
  mark("start", NULL);
}

#define REAL(name)               \
  static __typeof__(name)* real; \
  if (!real) real = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

const char* webkit_uri_scheme_request_get_path(WebKitURISchemeRequest* request);

void webkit_web_view_load_uri(WebKitWebView* view, const char* uri) {
  REAL(webkit_web_view_load_uri);
  mark("load", uri);
  real(view, uri);
}

// The moment a custom-scheme request is answered, for either way of answering it.
static void answered(WebKitURISchemeRequest* request) {
  REAL(webkit_uri_scheme_request_get_path);
  mark("served", real(request));
}

void webkit_uri_scheme_request_finish(WebKitURISchemeRequest* request, GInputStream* stream,
                                      long length, const char* type) {
  REAL(webkit_uri_scheme_request_finish);
  answered(request);
  real(request, stream, length, type);
}

void webkit_uri_scheme_request_finish_with_response(WebKitURISchemeRequest* request,
                                                    WebKitURISchemeResponse* response) {
  REAL(webkit_uri_scheme_request_finish_with_response);
  answered(request);
  real(request, response);
}

// What the page sends the program (the application turns every message into text).
char* jsc_value_to_string(JSCValue* value) {
  REAL(jsc_value_to_string);
  char* text = real(value);
  mark("message", text);
  return text;
}
