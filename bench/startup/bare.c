/* The reference for the start-up benches: a bare WebKitGTK window showing
 * the HTML given as its first argument (default: a one-line page), nothing
 * else, so the variants can put a line of Chinese text into it too. Prints
 * the milliseconds from its own start to load-finished, like the program's
 * page-load line. */
#include <stdio.h>
#include <time.h>
#include <webkit2/webkit2.h>

static struct timespec start;

static long long since_start_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
}

static void on_load(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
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
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
