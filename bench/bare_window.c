/* The bare WebKitGTK floor of the benchmarks: a window, shown at once, that loads one page. Without an
   argument the page is one word on a white background (the start benchmark watches the screen for that
   word) whose script posts one message, reported on stderr as "first call". With an address it loads
   that page instead, and each text the page posts (webkit.messageHandlers.bench.postMessage(text)) is
   written to stderr as a line of its own, for a benchmark to read its figures from. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static void on_message(WebKitUserContentManager *m, WebKitJavascriptResult *r, gpointer d) {
  (void)m, (void)d;
  JSCValue *v = webkit_javascript_result_get_js_value(r);
  if (!jsc_value_is_string(v)) {
    fputs("first call\n", stderr);
    return;
  }
  char *text = jsc_value_to_string(v);
  fprintf(stderr, "%s\n", text);
  fflush(stderr);
  g_free(text);
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  WebKitUserContentManager *ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, "bench");
  g_signal_connect(ucm, "script-message-received::bench", G_CALLBACK(on_message), NULL);
  GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w), 1280, 840);
  GtkWidget *view = webkit_web_view_new_with_user_content_manager(ucm);
  gtk_container_add(GTK_CONTAINER(w), view);
  if (argc > 1)
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  else
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><body style=\"background:#fff;color:#000\">bare<script>webkit.messageHandlers.bench.postMessage(1)</script>",
                              "about:blank");
  g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(w);
  gtk_main();
  return 0;
}
