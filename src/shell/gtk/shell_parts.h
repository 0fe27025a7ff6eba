#pragma once
// What the GTK shell's own files share: the signal handlers that reach into GtkShell, and the few pieces
// one job hands another. Only the files of src/shell/gtk/ include it; the rest of the program sees
// gtk_shell.h alone.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/gtk_shell.h"

namespace corvella::gtk {

// The scheme of the shell's own channel, over which pages fetch long answers and hand in long commands.
inline constexpr const char* answer_scheme = "ipc";

// The toolkit's signal handlers that need the shell's private parts, each defined in the file of its job.
struct Callbacks {
  // page_bridge.cpp
  static gboolean message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);
  // gtk_shell.cpp
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data);
  static void destroyed(GtkWidget*, gpointer data);
  static void main_moved(GtkShell* shell);
  // web_views.cpp
  static void take_file_drops(GtkShell::Win* win);
  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
  // browser_panes.cpp
  static void pane_destroyed(GtkWidget* view, gpointer data);
};

// The content manager of a window's page: the page API and the page's own first script, injected before
// the page's scripts, and the script message handler that takes the page's calls (page_bridge.cpp).
WebKitUserContentManager* page_content(GtkShell::Win* win, const PageWindow& page);

// The overlay that holds a window's view and lays the pane views over it (browser_panes.cpp).
GtkWidget* pane_overlay(GtkWidget* view);

// What a page may ask of the devices, for windows and panes alike (web_views.cpp).
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer);

}  // namespace corvella::gtk
