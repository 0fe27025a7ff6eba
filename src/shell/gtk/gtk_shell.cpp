#include "shell/gtk/gtk_shell.h"

#include <fontconfig/fontconfig.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <gio/gdesktopappinfo.h>
#include <unistd.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <variant>
#include <string_view>

#include "core/command.h"
#include "core/main_thread.h"
#include "shell/answer_text.h"
#include "shell/assets.h"
#include "shell/config.h"
#include "shell/font_lists.h"
#include "shell/permissions.h"
#include "util/process.h"

namespace corvella::gtk {

namespace {

constexpr const char* page_api_source =
#include "page_api.inc"
    ;

// Answers from this size on are fetched by their page over the shell's own channel (the page security
// policy's "ipc:" connections): a JavaScript string of a 28 MB chat list would take this thread, the one
// that paints the windows, some 350 ms to make and hand over.
constexpr std::size_t fetched_answer_size = std::size_t{256} * 1024;
constexpr const char* answer_scheme = "ipc";

std::string js_string(std::string_view text) { return json::serialize(json::value(json::string(text))); }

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

// The pane record of a pane view, kept on the view.
constexpr const char* pane_key = "corvella-pane";
GtkShell::Pane* pane_of(gpointer view) { return static_cast<GtkShell::Pane*>(g_object_get_data(G_OBJECT(view), pane_key)); }

// A pane page's request for one of our own pages gets a refusal with an empty body.
void refuse_own_page(WebKitURISchemeRequest* request, gpointer) {
  int status = 403;
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request))
    if (auto* pane = pane_of(view); pane && pane->options.own_page_status) status = pane->options.own_page_status();
  GInputStream* empty = g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(empty);
}

void on_pane_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  auto* pane = view ? pane_of(view) : nullptr;
  if (pane && pane->options.download && pane->options.download()) return;
  webkit_download_cancel(download);
}

// WebKitGTK asks here for the pane's frames too, without saying which frame: every frame goes through
// the pane's rules alike.
gboolean on_pane_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* pane = static_cast<GtkShell::Pane*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // What the view cannot show would be saved: that is a download, refused unless the pane lets it.
    if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)) ||
        (pane->options.download && pane->options.download()))
      return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    if (uri && pane->options.new_window) pane->options.new_window(uri);
    return TRUE;
  }
  if (uri && pane->options.navigation && pane->options.navigation(uri)) webkit_policy_decision_use(decision);
  else webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_pane_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* pane = static_cast<GtkShell::Pane*>(data);
  if ((event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) || !pane->options.load) return;
  const char* uri = webkit_web_view_get_uri(view);
  pane->options.load(uri ? uri : "", event == WEBKIT_LOAD_FINISHED);
}

// A load that fails shows its error page by loading it, and that load would replace whatever the pane
// was asked to open since: the user's newer address would be lost to the older one's failure. The view
// already names the newer address then, and the older failure shows nothing.
gboolean on_pane_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer data) {
  // Only when the view has already moved on to the address we asked for next; every other failure
  // gets its error page.
  const auto* pane = static_cast<const GtkShell::Pane*>(data);
  const char* now = webkit_web_view_get_uri(view);
  return pane && now && failing_uri && !pane->asked.empty() && pane->asked == now && pane->asked != failing_uri;
}

}  // namespace

struct Callbacks {
  static gboolean message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* win = static_cast<GtkShell::Win*>(data);
    std::string text;
    if (jsc_value_is_string(value)) {
      char* s = jsc_value_to_string(value);
      text = s;
      g_free(s);
    }
    webkit_script_message_reply_ref(reply);
    win->shell->handle_message(win, text, reply, g_object_ref(jsc_value_get_context(value)));
    return TRUE;
  }
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* win = static_cast<GtkShell::Win*>(data);
    auto& events = win->shell->events_;
    return events.close_requested && events.close_requested(win->label) ? TRUE : FALSE;
  }

  // Files dragged in from outside become attachments through the backend; drags inside the page (a
  // chat moved between views) stay the page's own.
  static bool from_outside(GdkDragContext* context) { return gtk_drag_get_source_widget(context) == nullptr; }
  static bool carries_files(GdkDragContext* context) {
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
      gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
      bool uris = g_strcmp0(name, "text/uri-list") == 0;
      g_free(name);
      if (uris) return true;
    }
    return false;
  }
  static void take_file_drops(GtkShell::Win* win) {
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

  static void destroyed(GtkWidget*, gpointer data) {
    auto* win = static_cast<GtkShell::Win*>(data);
    win->shell->forget(win);
  }
  static void pane_destroyed(GtkWidget* view, gpointer data) {
    auto* pane = static_cast<GtkShell::Pane*>(data);
    GtkShell* shell = pane->shell;
    g_signal_handlers_disconnect_by_data(view, pane);
    g_object_set_data(G_OBJECT(view), pane_key, nullptr);
    shell->panes_.erase(pane->options.label);
    {
      std::lock_guard hold(shell->labels_lock_);
      std::erase(shell->pane_labels_, pane->options.label);
    }
    delete pane;
  }
  static void main_moved(GtkShell* shell) {
    if (shell->main_watch_) shell->main_watch_(false);
  }
  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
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
};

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

GtkShell::GtkShell(bool automation) : automation_(automation), test_run_(std::getenv("CORVELLA_TEST") != nullptr) {}

GtkShell::~GtkShell() {
  if (context_) g_object_unref(context_);
  if (pane_context_) g_object_unref(pane_context_);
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

// Nothing here waits for the event loop: a worker that did would hold the runtime's stop, and with it
// the single-instance lock, for ever once the last window has gone before the loop ran its job.
void GtkShell::open_page_window(const PageWindow& page, std::function<void(Result<>)> done) {
  auto finish = std::make_shared<std::function<void(Result<>)>>(std::move(done));
  on_main_thread([this, page, finish] { (*finish)(open_now(page)); },
                 [finish] { (*finish)(fail("Corvella is closing")); });
}

std::optional<bool> GtkShell::is_maximized(std::string_view label) {
  if (!on_the_main_thread()) return std::nullopt;
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return gtk_window_is_maximized(GTK_WINDOW(it->second->window)) != FALSE;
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

Result<> GtkShell::open_now(const PageWindow& page) {
  // Every other window closes with the main one; one asked for after that would keep the program alive.
  if (main_gone_) return fail("Corvella is closing");
  if (windows_.contains(page.label)) return fail("a window labelled " + page.label + " is open already");
  auto* win = new Win{page.label, nullptr, nullptr, nullptr, page.hidden, this, page.on_destroyed, false};
  win->floating = page.floating;
  win->navigation = page.navigation;

  win->content = webkit_user_content_manager_new();
  std::string source = page_api_source;
  source.replace(source.find("__LABEL__"), 9, js_string(page.label));
  std::string own_pages = std::string(config::own_scheme) + "://" + std::string(config::own_host) + "/*";
  const char* allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(win->content, script);
  webkit_user_script_unref(script);
  if (!page.init_script.empty()) {
    WebKitUserScript* init = webkit_user_script_new(page.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(win->content, init);
    webkit_user_script_unref(init);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(win->content, "corvella", nullptr);
  g_signal_connect(win->content, "script-message-with-reply-received::corvella", G_CALLBACK(Callbacks::message), win);

  bool automated = automation_;
  win->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(page.data_folder),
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

  win->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(win->window);
  gtk_window_set_title(window, page.title.c_str());
  gtk_window_set_default_size(window, page.width, page.height);
  if (page.min_width > 0 || page.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = page.min_width;
    hints.min_height = page.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(window, FALSE);
  // The window shows once its page has committed, before the page has drawn: what shows until then is
  // the page's ground, never the theme's own.
  GtkCssProvider* ground = gtk_css_provider_new();
  const std::string window_css = std::string("window { background-color: ") + ground_colour + "; }";
  gtk_css_provider_load_from_data(ground, window_css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(win->window), GTK_STYLE_PROVIDER(ground),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(ground);
  if (page.hidden) {
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
  }
  // The view lies in an overlay, over which the pane views are laid where their panes want them.
  win->overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(win->overlay), GTK_WIDGET(win->view));
  g_signal_connect(win->overlay, "get-child-position",
                   G_CALLBACK(+[](GtkOverlay*, GtkWidget* child, GdkRectangle* at, gpointer) -> gboolean {
                     auto* pane = pane_of(child);
                     if (!pane) return FALSE;
                     at->x = pane->x;
                     at->y = pane->y;
                     at->width = pane->width;
                     at->height = pane->height;
                     return TRUE;
                   }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(win->window), win->overlay);
  if (win->floating) {
    gtk_widget_set_size_request(win->window, page.width, page.height);
    make_floating(win, *win->floating);
  }
  if (page.label == "main") {
    g_signal_connect(win->window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer shell) -> gboolean {
                       Callbacks::main_moved(static_cast<GtkShell*>(shell));
                       return FALSE;
                     }),
                     this);
    g_signal_connect(win->window, "notify::scale-factor", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer shell) {
                       Callbacks::main_moved(static_cast<GtkShell*>(shell));
                     }),
                     this);
  }
  g_signal_connect(win->window, "destroy", G_CALLBACK(Callbacks::destroyed), win);
  g_signal_connect(win->window, "delete-event", G_CALLBACK(Callbacks::delete_event), win);

  windows_[page.label] = win;
  opened_.insert(page.label);
  {
    std::lock_guard hold(labels_lock_);
    labels_.push_back(page.label);
  }
  std::string address = std::string(config::own_scheme) + "://" + std::string(config::own_host) + "/" + page.page;
  webkit_web_view_load_uri(win->view, address.c_str());
  return {};
}

void GtkShell::forget(Win* win) {
  if (win->label == "main") {
    main_gone_ = true;
    if (main_watch_) main_watch_(true);
  }
  if (win->on_destroyed) win->on_destroyed();
  if (win->floating) g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(win->window), win);
  windows_.erase(win->label);
  held_events_.erase(win->label);
  {
    std::lock_guard hold(labels_lock_);
    std::erase(labels_, win->label);
    native_ids_.erase(win->label);
  }
  // Each hook may close further windows; the record is out of the table by then.
  auto hooks = std::move(win->destroyed_hooks);
  for (auto& hook : hooks) hook();
  // The content manager may outlive the window (the web process holds it a little longer); a message
  // arriving then must not reach the freed record.
  g_signal_handlers_disconnect_by_data(win->content, win);
  g_object_unref(win->content);
  delete win;
  // The program ends with its last window.
  if (windows_.empty()) gtk_main_quit();
}

// Commands run in the order their messages came. A long command handed in ahead is read into its JSON
// on a worker, away from the thread that paints the windows, and the messages after it wait for it.
void GtkShell::handle_message(Win* win, const std::string& text, void* reply_handle, void* js_context) {
  auto message = parse_json(text);
  auto held = message ? text_member(*message, "held") : std::nullopt;
  if (!held && waiting_.empty()) return run_message(win, std::move(message), reply_handle, js_context);
  auto turn = std::make_shared<Waiting>(Waiting{win, win->label, std::nullopt, reply_handle, js_context});
  waiting_.push_back(turn);
  if (!held) {
    turn->message = std::move(message);
    return;
  }
  auto found = held_commands_.find(*held);
  if (found == held_commands_.end() || !app_) {
    turn->message = Result<json::value>(fail("Corvella could not take the command in. Try again."));
    return run_waiting();
  }
  asio::post(app_->runtime.blocking(), [this, turn, whole = std::move(found->second.text)] {
    auto parsed = parse_json(whole);
    on_main_thread([this, turn, parsed = std::move(parsed)]() mutable {
      turn->message = std::move(parsed);
      run_waiting();
    });
  });
  held_commands_.erase(found);
}

void GtkShell::run_waiting() {
  while (!waiting_.empty() && waiting_.front()->message) {
    auto turn = waiting_.front();
    waiting_.pop_front();
    auto open = windows_.find(turn->label);
    if (open == windows_.end() || open->second != turn->win) {
      // Its window went meanwhile: nobody waits for the answer.
      webkit_script_message_reply_unref(static_cast<WebKitScriptMessageReply*>(turn->reply));
      g_object_unref(static_cast<JSCContext*>(turn->ctx));
      continue;
    }
    run_message(turn->win, std::move(*turn->message), turn->reply, turn->ctx);
  }
}

void GtkShell::run_message(Win* win, Result<json::value> message, void* reply_handle, void* js_context) {
  auto* reply_ptr = static_cast<WebKitScriptMessageReply*>(reply_handle);
  auto* ctx = static_cast<JSCContext*>(js_context);
  Reply reply = [this, reply_ptr, ctx](Result<json::value> answer) {
    std::string text = answer ? answer_text(*answer) : std::string();
    std::string error = answer ? std::string() : answer.error();
    bool ok = answer.has_value();
    on_main_thread([shell = this, reply_ptr, ctx, ok, text = std::move(text), error = std::move(error)]() mutable {
      // The events sent before the answer reach the page before it, as the page expects.
      shell->deliver(shell->events_batch_.take_now());
      if (ok) {
        JSCValue* value = nullptr;
        if (text.size() >= fetched_answer_size) {
          value = jsc_value_new_object(ctx, nullptr, nullptr);
          JSCValue* at = jsc_value_new_string(ctx, shell->hold_answer(std::move(text)).c_str());
          jsc_value_object_set_property(value, "at", at);
          g_object_unref(at);
        } else {
          value = jsc_value_new_string(ctx, text.c_str());
        }
        webkit_script_message_reply_return_value(reply_ptr, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply_ptr, error.c_str());
      }
      webkit_script_message_reply_unref(reply_ptr);
      g_object_unref(ctx);
    });
  };

  std::string cmd = message ? std::string(text_member(*message, "cmd").value_or("")) : "";
  bool own = config::is_own_page(webkit_web_view_get_uri(win->view) ? webkit_web_view_get_uri(win->view) : "");
  if (cmd.starts_with("plugin:")) {
    const json::value* args = member(*message, "args");
    shell_operation(win, cmd, args ? *args : json::value(json::object()), reply);
    return;
  }
  if (!own) return reply(fail("Command " + cmd + " not allowed by ACL"));
  // In a test run each command's name (never its arguments) is logged, for the start benchmark.
  if (test_run_) std::fprintf(stderr, "corvella: command %s\n", cmd.c_str());
  if (!app_) return reply(fail("Corvella is still starting."));
  Call call;
  call.name = cmd;
  if (message) {
    // Moved, not copied: the arguments of a save are the whole chat list.
    json::value* args = message->is_object() ? message->get_object().if_contains("args") : nullptr;
    call.args = args ? std::move(*args) : json::value(json::object());
  }
  call.window = win->label;
  call.reply = reply;
  if (!dispatch_command(app_, call)) reply(fail("Command " + cmd + " not found"));
}

std::string GtkShell::hold_answer(std::string text) {
  // An answer its page never fetched (the page went meanwhile) is let go a minute later.
  const gint64 now = g_get_monotonic_time();
  std::erase_if(held_answers_, [now](const auto& held) { return now - held.second.since > 60 * G_USEC_PER_SEC; });
  gchar* token = g_uuid_string_random();
  std::string address = std::string(answer_scheme) + "://" + std::string(config::own_host) + "/" + token;
  held_answers_.emplace(token, Held{std::move(text), now});
  g_free(token);
  return address;
}

namespace {

// Answers a request of the shell's own channel with `text` as UTF-8, readable by our own pages only.
void finish_with_text(WebKitURISchemeRequest* request, std::string text) {
  auto* held = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "application/json; charset=utf-8");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string origin = std::string(config::own_scheme) + "://" + std::string(config::own_host);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
  soup_message_headers_append(headers, "Content-Type", "application/json; charset=utf-8");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_not_found(WebKitURISchemeRequest* request, const char* what) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, what);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace

// Each held answer is served once, to our own pages, as its UTF-8 bytes without a copy. A long command
// comes the other way, as the body of a request to "command", and a very long one in pieces: the first
// to "command", each next one to "command/" and the name the first was given.
void GtkShell::serve_answer(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  std::string_view path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  if (path.starts_with('/')) path.remove_prefix(1);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const bool post = method && std::string_view(method) == "POST";
  if (post && path == "command") return hand_in_command(shell, request, {});
  if (post && path.starts_with("command/") && path.size() > 8) return hand_in_command(shell, request, path.substr(8));
  auto found = shell->held_answers_.find(path);
  if (found == shell->held_answers_.end()) return finish_not_found(request, "No such answer");
  std::string text = std::move(found->second.text);
  shell->held_answers_.erase(found);
  finish_with_text(request, std::move(text));
}

// The engine hands the body over from memory, so it is read whole at once. `more_of` names the held
// command a piece belongs to, empty for a command's first (or only) piece.
void GtkShell::hand_in_command(GtkShell* shell, WebKitURISchemeRequest* request, std::string_view more_of) {
  // Only our own pages give commands.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!page || !config::is_own_page(page)) return finish_not_found(request, "No command");
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (!body) return finish_not_found(request, "No command");
  // A command its page never named (the page went meanwhile) is let go a minute after its last piece.
  const gint64 now = g_get_monotonic_time();
  std::erase_if(shell->held_commands_, [now](const auto& held) { return now - held.second.since > 60 * G_USEC_PER_SEC; });
  std::string text;
  auto held = more_of.empty() ? shell->held_commands_.end() : shell->held_commands_.find(more_of);
  if (!more_of.empty() && held == shell->held_commands_.end()) {
    g_object_unref(body);
    return finish_not_found(request, "No command");
  }
  const bool piece = held != shell->held_commands_.end();
  std::string& into = piece ? held->second.text : text;
  std::vector<char> chunk(std::size_t{1} << 20);
  gssize n = 0;
  while ((n = g_input_stream_read(body, chunk.data(), chunk.size(), nullptr, nullptr)) > 0)
    into.append(chunk.data(), static_cast<std::size_t>(n));
  g_object_unref(body);
  if (n < 0) {
    // A piece read in part would leave the command cut: the whole of it goes.
    if (piece) shell->held_commands_.erase(held);
    return finish_not_found(request, "No command");
  }
  if (piece) {
    held->second.since = now;
    return finish_with_text(request, std::string(more_of));
  }
  gchar* token = g_uuid_string_random();
  std::string answer = token;
  g_free(token);
  shell->held_commands_.emplace(answer, Held{std::move(text), now});
  finish_with_text(request, std::move(answer));
}

void GtkShell::shell_operation(Win* win, const std::string& op, const json::value& args, const Reply& reply) {
  const char* uri = webkit_web_view_get_uri(win->view);
  if (auto allowed = permissions::check_shell_operation(op, win->label, uri && config::is_own_page(uri)); !allowed)
    return reply(fail(allowed.error()));
  if (op == "plugin:event|listen" || op == "plugin:event|unlisten") return reply(json::value(nullptr));
  if (op == "plugin:event|emit" || op == "plugin:event|emit_to") {
    auto event = text_member(args, "event");
    if (!event) return reply(fail("An event needs a name"));
    const json::value* payload = member(args, "payload");
    std::optional<std::string_view> target;
    if (op == "plugin:event|emit_to") target = text_member(args, "target");
    emit(*event, payload ? *payload : json::value(nullptr), target);
    return reply(json::value(nullptr));
  }
  GtkWindow* window = GTK_WINDOW(win->window);
  if (op == "plugin:window|start_dragging") {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(win->window));
    gint x = 0, y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
  } else if (op == "plugin:window|internal_toggle_maximize") {
    if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
    else gtk_window_maximize(window);
  }
  reply(json::value(nullptr));
}

void GtkShell::emit(std::string_view event, const json::value& payload, std::optional<std::string_view> target) {
  const FrameStart start = events_batch_.add(event, payload, target);
  if (start == FrameStart::none) return;
  // The frame's first event: after a quiet frame it goes at once (as do the next few), and the frame goes
  // to the pages one frame from now. The sources may be added from any thread; they run on the loop's.
  if (start == FrameStart::at_once || start == FrameStart::also_now)
    g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer shell) -> gboolean {
      auto* self = static_cast<GtkShell*>(shell);
      self->deliver(self->events_batch_.take_now());
      return G_SOURCE_REMOVE;
    }, this, nullptr);
  if (start == FrameStart::also_now) return;
  g_timeout_add(EventBatch::frame_ms, +[](gpointer shell) -> gboolean {
    auto* self = static_cast<GtkShell*>(shell);
    self->deliver(self->events_batch_.take_frame());
    return G_SOURCE_REMOVE;
  }, this);
}

void GtkShell::deliver(const std::vector<Delivery>& deliveries) {
  if (deliveries.empty()) return;
  // An event for one window whose page has not loaded yet waits for it, and goes to it only then.
  bool any_held = false;
  for (const auto& d : deliveries) {
    if (!d.target) continue;
    auto it = windows_.find(*d.target);
    if (it != windows_.end() ? it->second->page_ready : opened_.contains(*d.target)) continue;
    auto& held = held_events_[*d.target];
    if (held.size() == held_events_most) held.erase(held.begin());
    held.push_back(d);
    any_held = true;
  }
  const std::string script = delivery_script(deliveries);
  for (auto& [label, win] : windows_) {
    const char* uri = webkit_web_view_get_uri(win->view);
    if (!uri || !config::is_own_page(uri)) continue;
    std::string own;
    if (any_held && !win->page_ready) {
      std::vector<Delivery> now;
      for (const auto& d : deliveries)
        if (d.target != label) now.push_back(d);
      if (now.empty()) continue;
      own = delivery_script(now);
    }
    const std::string& text = own.empty() ? script : own;
    webkit_web_view_evaluate_javascript(win->view, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

void GtkShell::page_load_changed(Win* win, bool finished) {
  win->page_ready = finished;
  if (!finished) return;
  auto held = held_events_.find(win->label);
  if (held == held_events_.end()) return;
  std::vector<Delivery> waiting = std::move(held->second);
  held_events_.erase(held);
  const char* uri = webkit_web_view_get_uri(win->view);
  if (!uri || !config::is_own_page(uri)) return;
  // What was sent to every window before these came has reached the page already; they go first.
  deliver(events_batch_.take_now());
  std::string script = delivery_script(waiting);
  webkit_web_view_evaluate_javascript(win->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

std::vector<std::string> GtkShell::window_labels() {
  std::lock_guard hold(labels_lock_);
  return labels_;
}

void GtkShell::window_op(std::string_view label, WindowOp op) {
  auto act = [this, label = std::string(label), op] {
    // The events sent before reach the windows first: a window may be about to go.
    deliver(events_batch_.take_now());
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    Win* win = it->second;
    GtkWindow* window = GTK_WINDOW(win->window);
    switch (op) {
      case WindowOp::Unminimize: gtk_window_deiconify(window); break;
      case WindowOp::Show:
        if (!win->hidden) gtk_widget_show_all(win->window);
        break;
      case WindowOp::Focus:
        if (!win->hidden) gtk_window_present_with_time(window, GDK_CURRENT_TIME);
        break;
      case WindowOp::Minimize: gtk_window_iconify(window); break;
      case WindowOp::Maximize: gtk_window_maximize(window); break;
      case WindowOp::Unmaximize: gtk_window_unmaximize(window); break;
      case WindowOp::RequestClose: gtk_window_close(window); break;
      case WindowOp::Destroy: gtk_widget_destroy(win->window); break;
    }
  };
  // On the loop's own thread at once: the main window's end closes the others and then goes, and no
  // window queued meanwhile may open in between and be left behind.
  if (on_the_main_thread()) act();
  else on_main_thread(std::move(act));
}

void GtkShell::present_from_start(std::string_view label, std::string startup_id) {
  on_main_thread([this, label = std::string(label), startup_id = std::move(startup_id)] {
    auto it = windows_.find(label);
    if (it != windows_.end() && !it->second->hidden) {
      GtkWindow* window = GTK_WINDOW(it->second->window);
      gtk_window_deiconify(window);
      gtk_widget_show_all(it->second->window);
      // With a token the window manager lets the window take the focus it was started for.
      if (!startup_id.empty()) gtk_window_set_startup_id(window, startup_id.c_str());
      gtk_window_present(window);
    }
    if (!startup_id.empty()) gdk_notify_startup_complete_with_id(startup_id.c_str());
  });
}

void GtkShell::choose_folder(std::string_view label, std::string_view title,
                             std::function<void(std::optional<std::filesystem::path>)> done) {
  choose(label, title, true, [done = std::move(done)](std::vector<std::filesystem::path> picked) {
    done(picked.empty() ? std::nullopt : std::optional(picked.front()));
  });
}

void GtkShell::choose_files(std::string_view label, std::function<void(std::vector<std::filesystem::path>)> done) {
  choose(label, "Add files", false, std::move(done));
}

namespace {

// Calls a file dialog's `done` the first time only.
void answer_chooser(GObject* chooser, std::vector<std::filesystem::path> picked) {
  auto* done = static_cast<std::function<void(std::vector<std::filesystem::path>)>*>(g_object_get_data(chooser, "done"));
  if (!done || !*done) return;
  auto answer = std::exchange(*done, nullptr);
  answer(std::move(picked));
}

}  // namespace

// The system's own dialog (a portal where the desktop has one), over the calling window.
void GtkShell::choose(std::string_view label, std::string_view title, bool folder,
                      std::function<void(std::vector<std::filesystem::path>)> done) {
  on_main_thread([this, label = std::string(label), title = std::string(title), folder, done = std::move(done)]() mutable {
    auto it = windows_.find(label);
    if (it == windows_.end() || it->second->hidden) return done({});
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), GTK_WINDOW(it->second->window),
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), !folder);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    auto* pending = new std::function<void(std::vector<std::filesystem::path>)>(std::move(done));
    g_object_set_data_full(G_OBJECT(chooser), "done", pending,
                           [](gpointer p) { delete static_cast<std::function<void(std::vector<std::filesystem::path>)>*>(p); });
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer) {
                       std::vector<std::filesystem::path> picked;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                         for (GSList* f = files; f; f = f->next) {
                           picked.emplace_back(static_cast<char*>(f->data));
                           g_free(f->data);
                         }
                         g_slist_free(files);
                       }
                       answer_chooser(G_OBJECT(dialog), std::move(picked));
                       g_object_unref(dialog);
                     }),
                     nullptr);
    // A dialog still open when its window goes answers nothing chosen: its caller waits on the blocking
    // pool, and the runtime's stop at the end waits for that pool.
    g_signal_connect_object(it->second->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer dialog) {
                              answer_chooser(G_OBJECT(dialog), {});
                            }),
                            chooser, G_CONNECT_DEFAULT);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

void GtkShell::quit(int code) {
  exit_code_ = code;
  on_main_thread([] { gtk_main_quit(); });
}

// The pane views' profile: their own context and data, cookies kept in an SQLite file there, our own
// scheme only to refuse it, and no automation.
WebKitWebContext* GtkShell::pane_context(const std::filesystem::path& data_folder) {
  if (pane_context_) return pane_context_;
  std::string base = data_folder.string();
  std::string cache = (data_folder / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                                   "base-cache-directory", cache.c_str(), nullptr);
  pane_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  std::string cookies = (data_folder / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(pane_context_), cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  webkit_web_context_register_uri_scheme(pane_context_, config::own_scheme.data(), refuse_own_page, nullptr, nullptr);
  g_signal_connect(pane_context_, "download-started", G_CALLBACK(on_pane_download), nullptr);
  return pane_context_;
}

void GtkShell::open_pane_view(const PaneView& view, std::function<void(Result<>)> done) {
  auto finish = std::make_shared<std::function<void(Result<>)>>(std::move(done));
  on_main_thread([this, view, finish] { (*finish)(open_pane_now(view)); },
                 [finish] { (*finish)(fail("Corvella is closing")); });
}

Result<> GtkShell::open_pane_now(const PaneView& options) {
  if (main_gone_) return fail("Corvella is closing");
  auto main = windows_.find("main");
  if (main == windows_.end()) return fail("Corvella's window is not open");
  if (panes_.contains(options.label)) return fail("a browser labelled " + options.label + " is open already");
  auto* pane = new Pane{options, nullptr, this};

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!options.init_script.empty()) {
    WebKitUserScript* script = webkit_user_script_new(options.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  pane->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", pane_context(options.data_folder),
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(pane->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (test_run_) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  GtkWidget* widget = GTK_WIDGET(pane->view);
  g_object_set_data(G_OBJECT(widget), pane_key, pane);
  g_signal_connect(widget, "decide-policy", G_CALLBACK(on_pane_policy), pane);
  g_signal_connect(widget, "load-changed", G_CALLBACK(on_pane_load), pane);
  g_signal_connect(widget, "load-failed", G_CALLBACK(on_pane_load_failed), pane);
  g_signal_connect(widget, "permission-request", G_CALLBACK(on_permission_request), pane);
  g_signal_connect(widget, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   pane);
  g_signal_connect(widget, "destroy", G_CALLBACK(Callbacks::pane_destroyed), pane);
  // Made hidden: the window's own showing passes it by, and only a placement shows it.
  gtk_widget_set_no_show_all(widget, TRUE);
  if (options.hidden) gtk_widget_set_can_focus(widget, FALSE);
  gtk_overlay_add_overlay(GTK_OVERLAY(main->second->overlay), widget);
  panes_[options.label] = pane;
  {
    std::lock_guard hold(labels_lock_);
    pane_labels_.push_back(options.label);
  }
  pane->asked = options.address;
  webkit_web_view_load_uri(pane->view, options.address.c_str());
  return {};
}

void GtkShell::with_pane(std::string_view label, std::function<void(Pane&)> f) {
  auto act = [this, label = std::string(label), f = std::move(f)] {
    if (auto it = panes_.find(label); it != panes_.end()) f(*it->second);
  };
  if (on_the_main_thread()) act();
  else on_main_thread(std::move(act));
}

Result<> GtkShell::load_pane_view(std::string_view label, std::string_view address) {
  {
    std::lock_guard hold(labels_lock_);
    if (std::find(pane_labels_.begin(), pane_labels_.end(), label) == pane_labels_.end())
      return fail("The browser is not open");
  }
  with_pane(label, [address = std::string(address)](Pane& pane) {
    pane.asked = address;
    webkit_web_view_load_uri(pane.view, address.c_str());
  });
  return {};
}

void GtkShell::place_pane_view(std::string_view label, int x, int y, int width, int height) {
  with_pane(label, [x, y, width, height](Pane& pane) {
    if (pane.x == x && pane.y == y && pane.width == width && pane.height == height) return;
    pane.x = x, pane.y = y, pane.width = width, pane.height = height;
    gtk_widget_queue_resize(GTK_WIDGET(pane.view));
  });
}

void GtkShell::pane_view_op(std::string_view label, PaneOp op) {
  with_pane(label, [op](Pane& pane) {
    GtkWidget* widget = GTK_WIDGET(pane.view);
    switch (op) {
      case PaneOp::Show: {
        if (pane.options.hidden || gtk_widget_get_visible(widget)) return;
        // The keyboard stays where it was: with the chat, typically.
        GtkWidget* top = gtk_widget_get_toplevel(widget);
        GtkWidget* focus = GTK_IS_WINDOW(top) ? gtk_window_get_focus(GTK_WINDOW(top)) : nullptr;
        gtk_widget_show(widget);
        if (focus && GTK_IS_WINDOW(top) && gtk_window_get_focus(GTK_WINDOW(top)) != focus) gtk_widget_grab_focus(focus);
        return;
      }
      case PaneOp::Hide: gtk_widget_hide(widget); return;
      case PaneOp::Back:
      case PaneOp::Forward: {
        const char* script = op == PaneOp::Back ? "history.back()" : "history.forward()";
        webkit_web_view_evaluate_javascript(pane.view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        return;
      }
      case PaneOp::Reload: webkit_web_view_reload(pane.view); return;
      case PaneOp::Destroy: gtk_widget_destroy(widget); return;
    }
  });
}

namespace {

struct StepRun {
  std::function<void(Result<>)> done;
};

void on_pane_step_done(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<StepRun> run(static_cast<StepRun*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (!error) return run->done({});
  std::string why = error->message ? error->message : "The page's script failed";
  g_error_free(error);
  run->done(fail(std::move(why)));
}

}  // namespace

void GtkShell::step_pane_view(std::string_view label, PaneOp op, std::function<void(Result<>)> done) {
  auto answer = std::make_shared<std::function<void(Result<>)>>(std::move(done));
  auto act = [this, label = std::string(label), op, answer] {
    auto it = panes_.find(label);
    if (it == panes_.end()) return (*answer)(fail("The browser is not open"));
    WebKitWebView* view = it->second->view;
    if (op == PaneOp::Back || op == PaneOp::Forward) {
      const char* script = op == PaneOp::Back ? "history.back()" : "history.forward()";
      auto* run = new StepRun{std::move(*answer)};
      webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, on_pane_step_done, run);
      return;
    }
    webkit_web_view_reload(view);
    (*answer)({});
  };
  if (on_the_main_thread()) act();
  else on_main_thread(std::move(act), [answer] { (*answer)(fail("The browser is not open")); });
}

void GtkShell::pane_view_address(std::string_view label, std::function<void(std::optional<std::string>)> done) {
  auto answer = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(done));
  auto act = [this, label = std::string(label), answer] {
    auto it = panes_.find(label);
    const char* uri = it == panes_.end() ? nullptr : webkit_web_view_get_uri(it->second->view);
    (*answer)(uri ? std::optional<std::string>(uri) : std::nullopt);
  };
  if (on_the_main_thread()) act();
  else on_main_thread(std::move(act), [answer] { (*answer)(std::nullopt); });
}

namespace {

struct ScriptRun {
  std::function<void(std::optional<std::string>)> done;
};

void on_pane_script_done(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptRun> run(static_cast<ScriptRun*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  std::string answer;
  if (error) g_error_free(error);
  if (value) {
    if (char* text = jsc_value_to_json(value, 0)) {
      answer = text;
      g_free(text);
    }
    g_object_unref(value);
  }
  run->done(std::move(answer));
}

struct PixelsRun {
  std::function<void(std::optional<Result<Shell::Pixels>>)> done;
};

void on_pane_snapshot_done(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PixelsRun> run(static_cast<PixelsRun*>(data));
  GError* error = nullptr;
  cairo_surface_t* shot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!shot) {
    std::string why = error ? error->message : "no picture";
    if (error) g_error_free(error);
    return run->done(Result<Shell::Pixels>(fail("The picture was not taken: " + why)));
  }
  // Drawn onto an image of our own, whatever kind of surface the view gave.
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  cairo_t* probe = cairo_create(shot);
  cairo_clip_extents(probe, &x1, &y1, &x2, &y2);
  cairo_destroy(probe);
  const int width = static_cast<int>(x2 - x1), height = static_cast<int>(y2 - y1);
  if (width <= 0 || height <= 0) {
    cairo_surface_destroy(shot);
    return run->done(Result<Shell::Pixels>(fail("The picture was empty")));
  }
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(image);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_surface(cr, shot, -x1, -y1);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(shot);
  cairo_surface_flush(image);
  Shell::Pixels pixels{width, height, std::string(static_cast<std::size_t>(width) * height * 4, '\0')};
  const unsigned char* data_at = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data_at + static_cast<std::ptrdiff_t>(y) * stride);
    char* out = pixels.rgba.data() + static_cast<std::size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      // Opaque after the white ground, so the colours are not premultiplied any more.
      std::uint32_t p = row[x];
      out[x * 4 + 0] = static_cast<char>((p >> 16) & 0xFF);
      out[x * 4 + 1] = static_cast<char>((p >> 8) & 0xFF);
      out[x * 4 + 2] = static_cast<char>(p & 0xFF);
      out[x * 4 + 3] = static_cast<char>(0xFF);
    }
  }
  cairo_surface_destroy(image);
  run->done(Result<Shell::Pixels>(std::move(pixels)));
}

}  // namespace

void GtkShell::run_pane_script(std::string_view label, std::string script, std::string world,
                               std::function<void(std::optional<std::string>)> done) {
  auto answer = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(done));
  auto act = [this, label = std::string(label), script = std::move(script), world = std::move(world), answer] {
    auto it = panes_.find(label);
    if (it == panes_.end()) return (*answer)(std::nullopt);
    auto* run = new ScriptRun{std::move(*answer)};
    webkit_web_view_evaluate_javascript(it->second->view, script.c_str(), static_cast<gssize>(script.size()),
                                        world.empty() ? nullptr : world.c_str(), nullptr, nullptr,
                                        on_pane_script_done, run);
  };
  if (on_the_main_thread()) act();
  else on_main_thread(std::move(act), [answer] { (*answer)(std::nullopt); });
}

void GtkShell::pane_view_pixels(std::string_view label, std::function<void(std::optional<Result<Pixels>>)> done) {
  auto answer = std::make_shared<std::function<void(std::optional<Result<Pixels>>)>>(std::move(done));
  auto act = [this, label = std::string(label), answer] {
    auto it = panes_.find(label);
    if (it == panes_.end()) return (*answer)(std::nullopt);
    auto* run = new PixelsRun{std::move(*answer)};
    webkit_web_view_get_snapshot(it->second->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, on_pane_snapshot_done, run);
  };
  if (on_the_main_thread()) act();
  else on_main_thread(std::move(act), [answer] { (*answer)(std::nullopt); });
}

void GtkShell::watch_main_window(std::function<void(bool destroyed)> f) {
  auto set = [this, f = std::move(f)] { main_watch_ = f; };
  if (on_the_main_thread()) set();
  else on_main_thread(std::move(set));
}

Result<> GtkShell::restart_app() {
  restarting_ = true;
  quit(0);
  return {};
}


namespace {

// Physical to logical pixels, rounding down also left of the origin.
int logical(int physical, int scale) {
  if (scale <= 1) return physical;
  return physical >= 0 ? physical / scale : -((-physical + scale - 1) / scale);
}

}  // namespace

template <class T>
Result<T> GtkShell::with_window(std::string_view label, std::function<Result<T>(Win&)> f) {
  auto act = [this, label = std::string(label), f = std::move(f)]() -> Result<T> {
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail("the window " + label + " is gone");
    return f(*it->second);
  };
  if (on_the_main_thread()) return act();
  auto answer = std::make_shared<std::promise<Result<T>>>();
  auto future = answer->get_future();
  on_main_thread([answer, act] { answer->set_value(act()); },
                 [answer] { answer->set_value(fail("Corvella is closing")); });
  return future.get();
}

void GtkShell::make_floating(Win* win, const Floating& floating) {
  GtkWindow* window = GTK_WINDOW(win->window);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_accept_focus(window, floating.takes_focus && !win->hidden ? TRUE : FALSE);
  gtk_window_set_focus_on_map(window, FALSE);
  // See-through needs a visual with alpha; without one the page's clear parts are drawn black.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win->window)))
    gtk_widget_set_visual(win->window, rgba);
  gtk_widget_set_app_paintable(win->window, TRUE);
  // Off every screen until it is placed.
  gtk_window_move(window, -30000, -30000);
  gtk_widget_realize(win->window);
  GdkWindow* native = gtk_widget_get_window(win->window);
  if (native && GDK_IS_X11_WINDOW(native)) {
    std::lock_guard hold(labels_lock_);
    native_ids_[win->label] = GDK_WINDOW_XID(native);
  }
  if (!floating.shaped) return;
  apply_shape(win);
  g_signal_connect(gtk_widget_get_screen(win->window), "composited-changed",
                   G_CALLBACK(+[](GdkScreen*, gpointer w) {
                     auto* self = static_cast<Win*>(w);
                     self->shell->apply_shape(self);
                   }),
                   win);
}

void GtkShell::apply_shape(Win* win) {
  GdkWindow* native = gtk_widget_get_window(win->window);
  if (!native || !win->floating || !win->floating->shaped) return;
  std::lock_guard hold(shapes_lock());
  if (gdk_screen_is_composited(gtk_widget_get_screen(win->window))) {
    gdk_window_shape_combine_region(native, nullptr, 0, 0);
  } else {
    cairo_region_t* region = cairo_region_create();
    for (const auto& b : win->boxes) {
      const cairo_rectangle_int_t r{b.x, b.y, b.width, b.height};
      cairo_region_union_rectangle(region, &r);
    }
    gdk_window_shape_combine_region(native, region, 0, 0);
    cairo_region_destroy(region);
  }
  // In effect on the server before the lock goes, so that a screen picture saves this shape.
  gdk_display_sync(gdk_window_get_display(native));
}

void GtkShell::show_without_focus(std::string_view label) {
  (void)with_window<std::monostate>(label, [](Win& win) -> Result<std::monostate> {
    if (!win.hidden) gtk_widget_show_all(win.window);
    return std::monostate{};
  });
}

Result<WindowFrame> GtkShell::window_frame(std::string_view label) {
  return with_window<WindowFrame>(label, [](Win& win) -> Result<WindowFrame> {
    GtkWindow* window = GTK_WINDOW(win.window);
    const int scale = gtk_widget_get_scale_factor(win.window);
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &w, &h);
    return WindowFrame{static_cast<double>(scale), x * scale, y * scale, w * scale, h * scale};
  });
}

Result<> GtkShell::move_window(std::string_view label, int x, int y) {
  auto moved = with_window<std::monostate>(label, [x, y](Win& win) -> Result<std::monostate> {
    const int scale = gtk_widget_get_scale_factor(win.window);
    gtk_window_move(GTK_WINDOW(win.window), logical(x, scale), logical(y, scale));
    return std::monostate{};
  });
  if (!moved) return fail(std::move(moved.error()));
  return {};
}

Result<> GtkShell::resize_window(std::string_view label, int width, int height) {
  auto sized = with_window<std::monostate>(label, [width, height](Win& win) -> Result<std::monostate> {
    const int scale = std::max(1, gtk_widget_get_scale_factor(win.window));
    // GTK has no window of no size: the smallest it has stands in.
    const int w = std::max(1, width / scale), h = std::max(1, height / scale);
    // A window that is not resizable takes the size it asks for.
    gtk_widget_set_size_request(win.window, w, h);
    gtk_window_resize(GTK_WINDOW(win.window), w, h);
    return std::monostate{};
  });
  if (!sized) return fail(std::move(sized.error()));
  return {};
}

Result<> GtkShell::ignore_mouse(std::string_view label) {
  auto done = with_window<std::monostate>(label, [](Win& win) -> Result<std::monostate> {
    GdkWindow* native = gtk_widget_get_window(win.window);
    if (!native) return fail("the window " + win.label + " has no window of its own yet");
    cairo_region_t* none = cairo_region_create();
    gdk_window_input_shape_combine_region(native, none, 0, 0);
    cairo_region_destroy(none);
    return std::monostate{};
  });
  if (!done) return fail(std::move(done.error()));
  return {};
}

Result<> GtkShell::set_window_boxes(std::string_view label, std::vector<DesktopRect> boxes) {
  auto done = with_window<std::monostate>(label, [this, boxes = std::move(boxes)](Win& win) -> Result<std::monostate> {
    if (!win.floating || !win.floating->shaped) return fail("the window " + win.label + " is not shaped");
    win.boxes = boxes;
    apply_shape(&win);
    return std::monostate{};
  });
  if (!done) return fail(std::move(done.error()));
  return {};
}

std::optional<unsigned long> GtkShell::native_window(std::string_view label) {
  std::lock_guard hold(labels_lock_);
  auto it = native_ids_.find(label);
  if (it == native_ids_.end()) return std::nullopt;
  return it->second;
}

std::optional<DesktopRect> GtkShell::monitor_of(std::string_view label) {
  auto rect = [this, label = std::string(label)]() -> std::optional<DesktopRect> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = nullptr;
    if (auto it = windows_.find(label); it != windows_.end())
      if (GdkWindow* native = gtk_widget_get_window(it->second->window))
        monitor = gdk_display_get_monitor_at_window(display, native);
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) return std::nullopt;
    GdkRectangle g{};
    gdk_monitor_get_geometry(monitor, &g);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    return DesktopRect{g.x * scale, g.y * scale, g.width * scale, g.height * scale};
  };
  if (on_the_main_thread()) return rect();
  auto answer = std::make_shared<std::promise<std::optional<DesktopRect>>>();
  auto future = answer->get_future();
  on_main_thread([answer, rect] { answer->set_value(rect()); }, [answer] { answer->set_value(std::nullopt); });
  return future.get();
}

bool GtkShell::when_destroyed(std::string_view label, std::function<void()> f) {
  auto added = with_window<std::monostate>(label, [f = std::move(f)](Win& win) -> Result<std::monostate> {
    win.destroyed_hooks.push_back(f);
    return std::monostate{};
  });
  return added.has_value();
}

}  // namespace corvella::gtk
