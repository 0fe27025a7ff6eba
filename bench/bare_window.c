/* The floor for the start benchmark: a bare WebKitGTK window, shown at once, that loads one page with one
   word on a white background (the benchmark watches the screen for that word) and whose script posts one
   message, which it reports on stderr. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static void on_message(WebKitUserContentManager *m, JSCValue *v, gpointer d) {
  (void)m, (void)v, (void)d;
  fputs("first call\n", stderr);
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
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><body style=\"background:#fff;color:#000\">bare<script>webkit.messageHandlers.bench.postMessage(1)</script>",
                            "about:blank");
  g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(w);
  gtk_main();
  return 0;
}
