// The floor of browser_read: a bare WebKitGTK window that loads one page and then runs the browser
// tools' own snapshot script in it, in a script world of its own, with webkit_web_view_evaluate_javascript
// and the answer read as JSON, as a pane does. Prints "snapshot <microseconds> <answer length>" for each
// of its runs (the count is its second argument), one after another, and ends.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "browser/page.h"

namespace {

struct Run {
  WebKitWebView* view = nullptr;
  std::string script;
  int left = 0;
  gint64 began = 0;
  bool started = false;
};

void evaluate(Run* run);

void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  auto* run = static_cast<Run*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::size_t length = 0;
  if (value) {
    if (char* json = jsc_value_to_json(value, 0)) {
      length = std::strlen(json);
      g_free(json);
    }
    g_object_unref(value);
  }
  const gint64 took = g_get_monotonic_time() - run->began;
  if (error) {
    std::fprintf(stderr, "the script failed: %s\n", error->message);
    g_error_free(error);
  }
  std::printf("snapshot %lld %zu\n", static_cast<long long>(took), length);
  std::fflush(stdout);
  if (--run->left <= 0) {
    gtk_main_quit();
    return;
  }
  evaluate(run);
}

void evaluate(Run* run) {
  run->began = g_get_monotonic_time();
  webkit_web_view_evaluate_javascript(run->view, run->script.c_str(), static_cast<gssize>(run->script.size()),
                                      corvella::browser::script_world.data(), nullptr, nullptr, evaluated, run);
}

void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* run = static_cast<Run*>(data);
  if (event != WEBKIT_LOAD_FINISHED || run->started) return;
  run->started = true;
  evaluate(run);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 3) {
    std::fputs("usage: snapshot_floor ADDRESS RUNS\n", stderr);
    return 2;
  }
  Run run;
  run.script = corvella::browser::snapshot_script();
  run.left = std::atoi(argv[2]);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  run.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(run.view));
  g_signal_connect(run.view, "load-changed", G_CALLBACK(load_changed), &run);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(run.view, argv[1]);
  gtk_main();
  return 0;
}
