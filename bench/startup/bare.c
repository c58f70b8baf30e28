/* The reference for the start-up benches: a bare WebKitGTK window showing
 * the HTML given as its first argument (default: a one-line page), nothing
 * else, so the variants can put a line of Chinese text into it too. Prints
 * the milliseconds from its own start to load-started and load-finished,
 * like the program's page-load lines. With BARE_PAINT set, the page also
 * reports the page clock at its second animation frame (the moment the
 * program's start-up report calls its first paint), printed as "bare: first
 * paint page {ms}". */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <webkit2/webkit2.h>

static struct timespec start;

static long long since_start_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
}

static void on_paint(WebKitUserContentManager *manager, WebKitJavascriptResult *result, gpointer data) {
  (void)manager;
  (void)data;
  JSCValue *value = webkit_javascript_result_get_js_value(result);
  printf("bare: first paint page %.2f\n", jsc_value_to_double(value));
  fflush(stdout);
}

static void on_load(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event == WEBKIT_LOAD_STARTED) {
    printf("bare: load started (%lld ms)\n", since_start_ms());
    fflush(stdout);
  }
  if (event == WEBKIT_LOAD_FINISHED) {
    printf("bare: load finished (%lld ms)\n", since_start_ms());
    fflush(stdout);
  }
}

int main(int argc, char **argv) {
  clock_gettime(CLOCK_MONOTONIC, &start);
  const char *html = argc > 1 ? argv[1] : "<p>Hello</p>";
  gtk_init(&argc, &argv);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1080, 720);
  GtkWidget *view = webkit_web_view_new();
  gchar *page = NULL;
  if (getenv("BARE_PAINT")) {
    WebKitUserContentManager *manager = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
    g_signal_connect(manager, "script-message-received::paint", G_CALLBACK(on_paint), NULL);
    webkit_user_content_manager_register_script_message_handler(manager, "paint");
    page = g_strconcat(html, "<script>requestAnimationFrame(() => requestAnimationFrame(() => "
                             "window.webkit.messageHandlers.paint.postMessage(performance.now())));</script>", NULL);
    html = page;
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
