// The web views of our own pages: the web context that serves those pages from the asset table and
// allows a test run's WebDriver, how WebKit paints them, a window's view with its ground and settings, and
// what its page may navigate to, ask of the devices, or take in as files dragged from outside.
#include <fontconfig/fontconfig.h>
#include <gtk/gtk.h>
#include <gio/gdesktopappinfo.h>
#include <unistd.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "core/main_thread.h"
#include "shell/assets.h"
#include "shell/config.h"
#include "shell/font_lists.h"
#include "shell/gtk/shell_parts.h"
#include "util/process.h"

namespace corvella::gtk {

namespace {

// Addresses that our pages may not show go to the user's default browser, and only web addresses.
void open_web_address(bool hidden, const char* address) {
  if (hidden || !address) return;
  std::string_view a(address);
  if (!a.starts_with("https:") && !a.starts_with("http:")) return;
  // Through the default app's entry, so that the browser gets the descriptor limit this program started
  // with, as every program started here does.
  GAppInfo* app = g_app_info_get_default_for_uri_scheme(a.starts_with("https:") ? "https" : "http");
  if (!app) return;
  GList* uris = g_list_append(nullptr, const_cast<char*>(address));
  if (G_IS_DESKTOP_APP_INFO(app)) {
    g_desktop_app_info_launch_uris_as_manager(
        G_DESKTOP_APP_INFO(app), uris, nullptr, G_SPAWN_SEARCH_PATH,
        [](gpointer) {
          ::setsid();
          give_back_descriptor_limit();
        },
        nullptr, nullptr, nullptr, nullptr);
  }
  g_list_free(uris);
  g_object_unref(app);
}

// Whether fontconfig gives WebKit this family when a page asks for it: the best match for the name is
// that family, or one that the computer's font rules bind to the name as firmly as the name itself (a
// family the rules only add as a default does not count). When fontconfig cannot say, the family is
// taken as present, so that it stays in the pages' lists. Each name is asked about once.
bool family_present(std::string_view family) {
  static std::mutex lock;
  static std::map<std::string, bool, std::less<>> known;
  std::lock_guard hold(lock);
  if (auto it = known.find(family); it != known.end()) return it->second;
  const std::string name(family);
  bool present = true;
  FcPattern* pattern = FcPatternCreate();
  if (pattern && FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str())) &&
      FcConfigSubstitute(nullptr, pattern, FcMatchPattern)) {
    FcDefaultSubstitute(pattern);
    // The names that count: every one up to the last that the rules bind firmly.
    std::vector<std::string> firm;
    std::size_t firm_count = 0;
    FcValue value;
    FcValueBinding binding = FcValueBindingWeak;
    for (int i = 0; FcPatternGetWithBinding(pattern, FC_FAMILY, i, &value, &binding) == FcResultMatch; ++i) {
      if (value.type != FcTypeString) continue;
      firm.emplace_back(reinterpret_cast<const char*>(value.u.s));
      if (binding != FcValueBindingWeak) firm_count = firm.size();
    }
    firm.resize(firm_count);
    FcResult result = FcResultNoMatch;
    if (FcPattern* match = FcFontMatch(nullptr, pattern, &result)) {
      present = false;
      FcChar8* got = nullptr;
      for (int i = 0; !present && FcPatternGetString(match, FC_FAMILY, i, &got) == FcResultMatch; ++i)
        present = std::ranges::any_of(firm, [got](const std::string& f) {
          return FcStrCmpIgnoreCase(reinterpret_cast<const FcChar8*>(f.c_str()), got) == 0;
        });
      FcPatternDestroy(match);
    }
  }
  if (pattern) FcPatternDestroy(pattern);
  known.emplace(name, present);
  return present;
}

// Serves our own pages from the asset table, with the page security policy on every HTML page. The
// style sheets go without the font families this computer lacks.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto asset = config::is_own_page(uri) ? assets::lookup(uri) : std::nullopt;
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not one of Corvella's pages");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  if (asset->content_type.starts_with("text/css"))
    asset->bytes = fonts::without_missing_families(asset->bytes, family_present);
  auto* held = new std::string(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(held->size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (asset->html) soup_message_headers_append(headers, "Content-Security-Policy", config::page_security_policy.data());
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* win = static_cast<GtkShell::Win*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (win->navigation) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && win->navigation(uri))
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Only our own origin (scheme and host both) stays in the window; a new window is never made.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && config::is_own_page(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  open_web_address(win->hidden, uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Shown as soon as the page's document has come in, not once its scripts and styles have: a hidden web
// view does not lay out or paint, so waiting would hold back the first text by the whole load. The
// window and the web view both show the page's own ground until the page draws.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* win = static_cast<GtkShell::Win*>(data);
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED)
    win->shell->page_load_changed(win, event == WEBKIT_LOAD_FINISHED);
  if ((event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) && !win->hidden && !win->floating)
    gtk_widget_show_all(win->window);
}

}  // namespace

// Only our own pages may hear the microphone, and only the microphone: voice typing reads it. Every other
// request (camera, screen, places, notifications) and any page from elsewhere is refused.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  bool own = uri != nullptr && config::is_own_page(uri);
  if (own && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_audio_device(media) && !webkit_user_media_permission_is_for_video_device(media) &&
        !webkit_user_media_permission_is_for_display_device(media)) {
      webkit_permission_request_allow(request);
      return TRUE;
    }
  }
  // Listing the devices reveals only that some exist; the page needs it to find the chosen microphone.
  if (own && WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    webkit_permission_request_allow(request);
    return TRUE;
  }
  webkit_permission_request_deny(request);
  return TRUE;
}

namespace {

// Whether our pages will draw dark: they follow prefers-color-scheme, which WebKitGTK answers from the
// GTK settings in this order: the application's dark preference, the GTK_THEME variable, the theme's name.
bool pages_draw_dark(GtkWidget* view) {
  GtkSettings* settings = gtk_widget_get_settings(view);
  gboolean prefer_dark = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
  if (prefer_dark) return true;
  auto dark_name = [](std::string_view name) { return name.ends_with("-dark") || name.ends_with("-Dark"); };
  if (const char* theme = g_getenv("GTK_THEME")) return dark_name(theme) || std::string_view(theme).ends_with(":dark");
  gchar* name = nullptr;
  g_object_get(settings, "gtk-theme-name", &name, nullptr);
  const bool dark = name && dark_name(name);
  g_free(name);
  return dark;
}

// Native message boxes are open to no window: alert, confirm and prompt show nothing.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM ||
      webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
  return TRUE;
}

// Files dragged in from outside become attachments through the backend; drags inside the page (a
// chat moved between views) stay the page's own.
bool from_outside(GdkDragContext* context) { return gtk_drag_get_source_widget(context) == nullptr; }
bool carries_files(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
    bool uris = g_strcmp0(name, "text/uri-list") == 0;
    g_free(name);
    if (uris) return true;
  }
  return false;
}

// The view's handlers: where its page may go, its loading, dialogs and device requests, its process's end,
// the page's own closing, and files dragged in.
void watch_view(GtkShell::Win* win) {
  g_signal_connect(win->view, "decide-policy", G_CALLBACK(on_decide_policy), win);
  g_signal_connect(win->view, "load-changed", G_CALLBACK(on_load_changed), win);
  g_signal_connect(win->view, "script-dialog", G_CALLBACK(on_script_dialog), win);
  g_signal_connect(win->view, "permission-request", G_CALLBACK(on_permission_request), win);
  // A page whose process ended shows nothing more; the log says why.
  g_signal_connect(win->view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
                     const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                   ? "it crashed"
                                       : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it used too much memory"
                                                                                            : "it was ended";
                     std::fprintf(stderr, "corvella: a page's process ended: %s\n", why);
                   }),
                   nullptr);
  g_signal_connect(win->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer d) {
                     gtk_widget_destroy(static_cast<GtkShell::Win*>(d)->window);
                   }),
                   win);
  Callbacks::take_file_drops(win);
}

}  // namespace

void Callbacks::take_file_drops(GtkShell::Win* win) {
  g_signal_connect(win->view, "drag-motion", G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gint, gint, guint time, gpointer d) -> gboolean {
                     auto* w = static_cast<GtkShell::Win*>(d);
                     if (!from_outside(c) || !carries_files(c)) return FALSE;
                     if (!w->dragging_in && w->shell->events_.drag) w->shell->events_.drag(w->label, true);
                     w->dragging_in = true;
                     gdk_drag_status(c, GDK_ACTION_COPY, time);
                     return TRUE;
                   }),
                   win);
  g_signal_connect(win->view, "drag-leave", G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* c, guint, gpointer d) {
                     auto* w = static_cast<GtkShell::Win*>(d);
                     if (!from_outside(c) || !w->dragging_in) return;
                     w->dragging_in = false;
                     if (w->shell->events_.drag) w->shell->events_.drag(w->label, false);
                     g_signal_stop_emission_by_name(widget, "drag-leave");
                   }),
                   win);
  g_signal_connect(win->view, "drag-drop", G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* c, gint, gint, guint time, gpointer) -> gboolean {
                     if (!from_outside(c) || !carries_files(c)) return FALSE;
                     gtk_drag_get_data(widget, c, gdk_atom_intern_static_string("text/uri-list"), time);
                     return TRUE;
                   }),
                   win);
  g_signal_connect(win->view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* c, gint, gint, GtkSelectionData* data, guint, guint time, gpointer d) {
                     auto* w = static_cast<GtkShell::Win*>(d);
                     if (!from_outside(c)) return;
                     g_signal_stop_emission_by_name(widget, "drag-data-received");
                     std::vector<std::filesystem::path> paths;
                     if (gchar** uris = gtk_selection_data_get_uris(data)) {
                       for (gchar** u = uris; *u; ++u)
                         if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
                           paths.emplace_back(file);
                           g_free(file);
                         }
                       g_strfreev(uris);
                     }
                     gtk_drag_finish(c, TRUE, FALSE, time);
                     w->dragging_in = false;
                     if (w->shell->events_.dropped) w->shell->events_.dropped(w->label, std::move(paths));
                   }),
                   win);
}

void Callbacks::automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, config::product_name.data());
  webkit_application_info_set_version(info, 0, 4, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The driver's first window is the main one; each further window it asks for is the oldest own
  // window not yet handed over, so tests can drive a chat's own window too, then Buzz's.
  g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                     auto* s = static_cast<GtkShell*>(d);
                     auto hand = [](GtkShell::Win* w) {
                       w->handed_to_driver = true;
                       return w->view;
                     };
                     if (auto it = s->windows_.find("main"); it != s->windows_.end() && !it->second->handed_to_driver)
                       return hand(it->second);
                     GtkShell::Win* oldest = nullptr;
                     for (auto& [label, w] : s->windows_)
                       if (!w->handed_to_driver && label.starts_with("chat-") &&
                           (!oldest || std::stoul(label.substr(5)) < std::stoul(oldest->label.substr(5))))
                         oldest = w;
                     if (oldest) return hand(oldest);
                     // Then Buzz's windows, the bubble layer first, for tests of what they show.
                     for (const char* buzz : {"buzzbubble", "buzzbar"})
                       if (auto it = s->windows_.find(buzz); it != s->windows_.end() && !it->second->handed_to_driver)
                         return hand(it->second);
                     return nullptr;
                   }),
                   shell);
}

void paint_on_cpu_without_gpu() {
  const char* software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  bool gpu = !(software && *software && std::string_view(software) != "0" && std::string_view(software) != "false");
  if (gpu) {
    // A Mesa driver opens a render node; NVIDIA's own driver may offer only its control device.
    std::error_code ec;
    bool device = std::filesystem::exists("/dev/nvidiactl", ec);
    for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !device && !ec && it != end; it.increment(ec))
      device = it->path().filename().string().starts_with("renderD");
    gpu = device;
  }
  if (gpu) return;
  // Neither replaces a value the user set.
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
}

WebKitWebContext* GtkShell::context(const std::filesystem::path& data_folder) {
  if (context_) return context_;
  std::string base = data_folder.string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                                   "base-cache-directory", base.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context_, config::own_scheme.data(), serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, config::own_scheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config::own_scheme.data());
  webkit_web_context_register_uri_scheme(context_, answer_scheme, serve_answer, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, answer_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, answer_scheme);
  if (automation_) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(Callbacks::automation_started), this);
  }
  return context_;
}

Result<> GtkShell::set_zoom(std::string_view label, double factor) {
  auto zoom = [this, factor](std::string_view label) -> Result<> {
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail("the window " + std::string(label) + " is gone");
    webkit_web_view_set_zoom_level(it->second->view, factor);
    return {};
  };
  if (on_the_main_thread()) return zoom(label);
  if (!has_window(label)) return fail("the window " + std::string(label) + " is gone");
  on_main_thread([zoom, label = std::string(label)] { (void)zoom(label); });
  return {};
}

// The window's web view in the context of our own pages, with its ground and settings; answers the
// ground's colour, which the window shows too until the page has drawn.
const char* GtkShell::make_view(Win* win, const std::filesystem::path& data_folder) {
  bool automated = automation_;
  win->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(data_folder),
                                           "user-content-manager", win->content, "is-controlled-by-automation",
                                           automated ? TRUE : FALSE, nullptr));
  // The page's own background (style.css: --bg, light or dark), shown until the page has drawn.
  const bool dark = pages_draw_dark(GTK_WIDGET(win->view));
  // A floating window's ground is clear: what its page leaves undrawn shows the desktop.
  const char* ground_colour = win->floating ? "rgba(0,0,0,0)" : dark ? "#1C1C1B" : "#FFFFFF";
  GdkRGBA background{};
  gdk_rgba_parse(&background, ground_colour);
  webkit_web_view_set_background_color(win->view, &background);
  WebKitSettings* settings = webkit_web_view_get_settings(win->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // A test run shows the pages' console on standard output, so page faults show in the test logs.
  if (test_run_) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  // A test run hears WebKit's own pretend microphone, never the machine's.
  if (test_run_) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  watch_view(win);
  return ground_colour;
}

}  // namespace corvella::gtk
