/* Runs one script in a fresh JavaScriptCore context (the webview's own
 * engine, libjavascriptcoregtk) with a print() for its results. */
#include <jsc/jsc.h>
#include <stdio.h>

static void print_line(const char *s) {
  printf("%s\n", s);
  fflush(stdout);
}

int main(int argc, char **argv) {
  gchar *src;
  gsize len;
  if (argc != 2 || !g_file_get_contents(argv[1], &src, &len, NULL)) {
    fprintf(stderr, "usage: jsc-runner script.js\n");
    return 2;
  }
  JSCContext *ctx = jsc_context_new();
  JSCValue *print = jsc_value_new_function(ctx, "print", G_CALLBACK(print_line), NULL, NULL, G_TYPE_NONE, 1, G_TYPE_STRING);
  jsc_context_set_value(ctx, "print", print);
  jsc_context_evaluate(ctx, src, (gssize)len);
  JSCException *e = jsc_context_get_exception(ctx);
  if (e) {
    fprintf(stderr, "%s\n", jsc_exception_report(e));
    return 1;
  }
  return 0;
}
