// The chats' browser panes: web views of pages from elsewhere, laid over the main window's view where
// their panes want them, in a profile of their own with no command channel, each following the rules its
// pane hands in for addresses, new windows and downloads.
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>

#include "core/main_thread.h"
#include "shell/config.h"
#include "shell/gtk/shell_parts.h"

namespace corvella::gtk {

namespace {

// The pane record of a pane view, kept on the view.
constexpr const char* pane_key = "corvella-pane";
// Null for a view without a record: one that is no pane, or a pane already torn down by
// pane_destroyed. Callers check before use.
GtkShell::Pane* pane_of(gpointer view) { return static_cast<GtkShell::Pane*>(g_object_get_data(G_OBJECT(view), pane_key)); }

// A pane page's request for one of our own pages gets a refusal with an empty body.
void refuse_own_page(WebKitURISchemeRequest* request, gpointer) {
  // The refusal holds even when no view or record is found; a pane can only choose which status it
  // carries.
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

// Connected to the context, not to a view, so the pane has to be found through the download's
// view. Returning early lets the download go on; one with no view, no pane record or no download
// rule is cancelled.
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
  // FALSE leaves the response to WebKit's default handling, TRUE means it was decided here. The
  // download rule is asked only for types the view cannot show, and on_pane_download asks it again
  // when a download starts.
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
  // A new window is never opened here: the request is dropped and its address, if there is one,
  // goes to the pane's rule, which decides what becomes of it.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    if (uri && pane->options.new_window) pane->options.new_window(uri);
    return TRUE;
  }
  // Loading needs both an address and a rule that answers true. A pane that brings no navigation
  // rule therefore has its navigations ignored.
  if (uri && pane->options.navigation && pane->options.navigation(uri)) webkit_policy_decision_use(decision);
  else webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_pane_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* pane = static_cast<GtkShell::Pane*>(data);
  // Only the start and the end of a load are passed on, the end as true. WebKit also reports a
  // finish after a failed load, so true means ended, not succeeded. A view without an address
  // reports an empty string.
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
  // Asked for A and then B, the view names B when A's failure arrives: asked equals now and
  // differs from the failing address, so TRUE suppresses the error page. When B itself fails,
  // asked equals the failing address and FALSE lets the page show. After a followed link asked no
  // longer equals now, which gives FALSE too.
  const char* now = webkit_web_view_get_uri(view);
  return pane && now && failing_uri && !pane->asked.empty() && pane->asked == now && pane->asked != failing_uri;
}

}  // namespace

// The one place a pane's record is freed, reached through the view's destroy signal however the
// view comes to its end. The handlers go first because they carry the record as their data, then
// the key, so that pane_of answers null from here on. The record is deleted last, since its label
// is still needed to clear both lists.
void Callbacks::pane_destroyed(GtkWidget* view, gpointer data) {
  auto* pane = static_cast<GtkShell::Pane*>(data);
  GtkShell* shell = pane->shell;
  g_signal_handlers_disconnect_by_data(view, pane);
  g_object_set_data(G_OBJECT(view), pane_key, nullptr);
  shell->panes_.erase(pane->options.label);
  {
    // Labels are kept twice: panes_ is used on the main thread, while pane_labels_ is read under
    // this lock by load_pane_view on whatever thread calls it. Both must change together.
    std::lock_guard hold(shell->labels_lock_);
    std::erase(shell->pane_labels_, pane->options.label);
  }
  delete pane;
}

// The given view becomes the overlay's base child and panes are added above it later. GTK asks for
// a child's rectangle whenever it lays the overlay out, so moving a pane takes new numbers in its
// record and a queued resize.
GtkWidget* pane_overlay(GtkWidget* view) {
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), view);
  g_signal_connect(overlay, "get-child-position",
                   G_CALLBACK(+[](GtkOverlay*, GtkWidget* child, GdkRectangle* at, gpointer) -> gboolean {
                     auto* pane = pane_of(child);
                     // FALSE leaves a child that is no pane to GTK's own placement.
                     if (!pane) return FALSE;
                     at->x = pane->x;
                     at->y = pane->y;
                     at->width = pane->width;
                     at->height = pane->height;
                     return TRUE;
                   }),
                   nullptr);
  return overlay;
}

// The pane views' profile: their own context and data, cookies kept in an SQLite file there, our own
// scheme only to refuse it, and no automation.
WebKitWebContext* GtkShell::pane_context(const std::filesystem::path& data_folder) {
  // Made on the first call and shared by later panes, so the first pane's data folder decides for
  // all of them; a different folder passed afterwards has no effect.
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
  // data() passes no length, so own_scheme has to end in a zero byte. The registration belongs to
  // this context alone and leaves the main window's handling of the scheme untouched.
  webkit_web_context_register_uri_scheme(pane_context_, config::own_scheme.data(), refuse_own_page, nullptr, nullptr);
  g_signal_connect(pane_context_, "download-started", G_CALLBACK(on_pane_download), nullptr);
  return pane_context_;
}

// The callback is shared because two closures hold it: one opens the pane and reports the outcome,
// the other answers when the work cannot be run any more.
void GtkShell::open_pane_view(const PaneView& view, std::function<void(Result<>)> done) {
  auto finish = std::make_shared<std::function<void(Result<>)>>(std::move(done));
  on_main_thread([this, view, finish] { (*finish)(open_pane_now(view)); },
                 [finish] { (*finish)(fail("Corvella is closing")); });
}

// Runs on the main thread. The refusals come before anything is created, so a failed call leaves
// nothing to undo. Record, signals and label are all in place before the load starts, so that its
// first events already find the pane and its rules.
Result<> GtkShell::open_pane_now(const PaneView& options) {
  if (main_gone_) return fail("Corvella is closing");
  auto main = windows_.find("main");
  if (main == windows_.end()) return fail("Corvella's window is not open");
  if (panes_.contains(options.label)) return fail("a browser labelled " + options.label + " is open already");
  // Owned by the view from the moment the destroy handler is connected; pane_destroyed deletes it.
  auto* pane = new Pane{options, nullptr, this};

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!options.init_script.empty()) {
    // Runs in the top frame only, before the page's own scripts; the two null lists mean no
    // address is singled out or left out.
    WebKitUserScript* script = webkit_user_script_new(options.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  // Context and content manager can only be set while a view is being constructed, hence
  // g_object_new with properties in place of later setters. The view keeps its own reference to
  // the manager, so ours is dropped next.
  pane->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", pane_context(options.data_folder),
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(pane->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Scripts cannot open windows without a user's action; requests that remain go through
  // on_pane_policy.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (test_run_) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  GtkWidget* widget = GTK_WIDGET(pane->view);
  g_object_set_data(G_OBJECT(widget), pane_key, pane);
  g_signal_connect(widget, "decide-policy", G_CALLBACK(on_pane_policy), pane);
  g_signal_connect(widget, "load-changed", G_CALLBACK(on_pane_load), pane);
  g_signal_connect(widget, "load-failed", G_CALLBACK(on_pane_load_failed), pane);
  g_signal_connect(widget, "permission-request", G_CALLBACK(on_permission_request), pane);
  // Returning null means no view is made for a new window, whatever route the request took.
  g_signal_connect(widget, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   pane);
  g_signal_connect(widget, "destroy", G_CALLBACK(Callbacks::pane_destroyed), pane);
  // Made hidden: the window's own showing passes it by, and only a placement shows it.
  gtk_widget_set_no_show_all(widget, TRUE);
  // A hidden pane must not take the keyboard; pane_view_op likewise refuses to show it.
  if (options.hidden) gtk_widget_set_can_focus(widget, FALSE);
  gtk_overlay_add_overlay(GTK_OVERLAY(main->second->overlay), widget);
  panes_[options.label] = pane;
  {
    std::lock_guard hold(labels_lock_);
    pane_labels_.push_back(options.label);
  }
  // Set before the load so that on_pane_load_failed compares against the newest request. Success
  // from here means the load was started, not that the page arrived.
  pane->asked = options.address;
  webkit_web_view_load_uri(pane->view, options.address.c_str());
  return {};
}

// The label is copied because the work may run after the caller's text is gone. The pane is looked
// up only when the work runs, so one closed in the meantime is passed over silently and f is never
// called.
void GtkShell::with_pane(std::string_view label, std::function<void(Pane&)> f) {
  auto act = [this, label = std::string(label), f = std::move(f)] {
    if (auto it = panes_.find(label); it != panes_.end()) f(*it->second);
  };
  if (on_the_main_thread()) act();
  else on_main_thread(std::move(act));
}

// Answers at once from the locked label list, without waiting for the main thread. Success says
// the pane was listed at that moment; if it closes before the queued load runs, nothing is loaded.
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
    // An unchanged rectangle costs no new layout. Otherwise the numbers are stored first, because
    // the resize makes the overlay read them back through get-child-position. Placing does not
    // show the pane; that takes PaneOp::Show.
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
        // Showing a web view can move the focus, so the focused widget is remembered and takes it
        // back only if it really changed. A view not yet inside a window has no focus to keep.
        GtkWidget* focus = GTK_IS_WINDOW(top) ? gtk_window_get_focus(GTK_WINDOW(top)) : nullptr;
        gtk_widget_show(widget);
        if (focus && GTK_IS_WINDOW(top) && gtk_window_get_focus(GTK_WINDOW(top)) != focus) gtk_widget_grab_focus(focus);
        return;
      }
      case PaneOp::Hide: gtk_widget_hide(widget); return;
      case PaneOp::Back:
      case PaneOp::Forward: {
        const char* script = op == PaneOp::Back ? "history.back()" : "history.forward()";
        // The -1 says the script ends at its zero byte. With no callback the outcome is dropped;
        // step_pane_view does the same step and reports it.
        webkit_web_view_evaluate_javascript(pane.view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        return;
      }
      case PaneOp::Reload: webkit_web_view_reload(pane.view); return;
      // Runs pane_destroyed before returning, which deletes the record: pane must not be touched
      // after this call.
      case PaneOp::Destroy: gtk_widget_destroy(widget); return;
    }
  });
}

namespace {

// Carries the callback through the single pointer WebKit hands back. It is made with new at the
// call and freed by the unique_ptr in on_pane_step_done.
struct StepRun {
  std::function<void(Result<>)> done;
};

void on_pane_step_done(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<StepRun> run(static_cast<StepRun*>(data));
  GError* error = nullptr;
  // Only the error matters here, so a returned value is released unread. Success means the script
  // ran without throwing, not that the page has finished going back or forward.
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (!error) return run->done({});
  std::string why = error->message ? error->message : "The page's script failed";
  g_error_free(error);
  run->done(fail(std::move(why)));
}

}  // namespace

// Like pane_view_op for history and reload, but with an answer. Back and Forward answer once their
// script has run; other values of op reload and answer immediately, before the page is back.
void GtkShell::step_pane_view(std::string_view label, PaneOp op, std::function<void(Result<>)> done) {
  auto answer = std::make_shared<std::function<void(Result<>)>>(std::move(done));
  auto act = [this, label = std::string(label), op, answer] {
    auto it = panes_.find(label);
    if (it == panes_.end()) return (*answer)(fail("The browser is not open"));
    WebKitWebView* view = it->second->view;
    if (op == PaneOp::Back || op == PaneOp::Forward) {
      const char* script = op == PaneOp::Back ? "history.back()" : "history.forward()";
      // The callback is moved out of the shared answer, which is empty from here on; only
      // on_pane_step_done may call it now.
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
    // A missing pane and a view with no address yet both give nullopt. The text belongs to the
    // view, so it is copied before being handed on.
    const char* uri = it == panes_.end() ? nullptr : webkit_web_view_get_uri(it->second->view);
    (*answer)(uri ? std::optional<std::string>(uri) : std::nullopt);
  };
  // On the main thread the work runs directly, so done may be called before this method returns.
  if (on_the_main_thread()) act();
  else on_main_thread(std::move(act), [answer] { (*answer)(std::nullopt); });
}

namespace {

struct ScriptRun {
  std::function<void(std::optional<std::string>)> done;
};

// An empty string stands for a script that failed or a value with no JSON form; nullopt is kept
// for a pane that was not there. Results come as JSON, so a script ending in 1 + 1 answers 2, and
// one ending in a string answers it with its quotes.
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

// Turns WebKit's picture into tightly packed RGBA rows from the top down. No picture and an empty
// one are reported as failures inside the Result, apart from the nullopt for a missing pane.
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
  // The surface may not be an image surface with a width to ask for, so its size is taken from the
  // clip of a throwaway context. Fractions are cut off below.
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
  // Transparent parts of the page come out white, and each pixel ends up fully opaque.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  // Shifts the picture so that the corner of its extents lands on 0,0 of the new image.
  cairo_set_source_surface(cr, shot, -x1, -y1);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(shot);
  // Cairo may hold drawing back; the flush makes the bytes complete before they are read directly.
  cairo_surface_flush(image);
  Shell::Pixels pixels{width, height, std::string(static_cast<std::size_t>(width) * height * 4, '\0')};
  const unsigned char* data_at = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  for (int y = 0; y < height; ++y) {
    // Rows are found by stride, since cairo may pad them; the output has exactly width * 4 bytes a
    // row. Widening before multiplying keeps the offset from overflowing int.
    const auto* row = reinterpret_cast<const std::uint32_t*>(data_at + static_cast<std::ptrdiff_t>(y) * stride);
    char* out = pixels.rgba.data() + static_cast<std::size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      // Opaque after the white ground, so the colours are not premultiplied any more.
      std::uint32_t p = row[x];
      // Cairo keeps a pixel as one native-endian number, alpha highest, so shifting works on
      // either byte order: 0xFF336699 is written as 33, 66, 99, FF.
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

// Without a world name the script shares the page's own globals; with one it runs in a separate
// script world that sees the same document but not the page's variables. The script is passed with
// its length, so it need not end at a zero byte.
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

// Takes only the part of the page now visible in the view, not its whole length. The outer nullopt
// says there was no pane, the inner Result whether the picture could be taken.
void GtkShell::pane_view_pixels(std::string_view label, std::function<void(std::optional<Result<Pixels>>)> done) {
  auto answer = std::make_shared<std::function<void(std::optional<Result<Pixels>>)>>(std::move(done));
  auto act = [this, label = std::string(label), answer] {
    auto it = panes_.find(label);
    if (it == panes_.end()) return (*answer)(std::nullopt);
    // As with the scripts, the callback leaves the shared answer here and on_pane_snapshot_done
    // calls it.
    auto* run = new PixelsRun{std::move(*answer)};
    webkit_web_view_get_snapshot(it->second->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, on_pane_snapshot_done, run);
  };
  if (on_the_main_thread()) act();
  else on_main_thread(std::move(act), [answer] { (*answer)(std::nullopt); });
}

}  // namespace corvella::gtk
