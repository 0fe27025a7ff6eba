// The windows: making a window around its page's view, their table and its copies for other threads,
// the window operations, a later start's bringing forward, the file dialogs, the program's end and
// restart, and where the windows stand on the desktop and what shape they take.
#include "shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <variant>
#include <string_view>

#include "core/main_thread.h"
#include "shell/config.h"
#include "shell/gtk/shell_parts.h"

namespace corvella::gtk {

gboolean Callbacks::delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* win = static_cast<GtkShell::Win*>(data);
  auto& events = win->shell->events_;
  return events.close_requested && events.close_requested(win->label) ? TRUE : FALSE;
}

void Callbacks::destroyed(GtkWidget*, gpointer data) {
  auto* win = static_cast<GtkShell::Win*>(data);
  win->shell->forget(win);
}

void Callbacks::main_moved(GtkShell* shell) {
  if (shell->main_watch_) shell->main_watch_(false);
}

GtkShell::GtkShell(bool automation) : automation_(automation), test_run_(std::getenv("CORVELLA_TEST") != nullptr) {}

GtkShell::~GtkShell() {
  if (context_) g_object_unref(context_);
  if (pane_context_) g_object_unref(pane_context_);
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

Result<> GtkShell::open_now(const PageWindow& page) {
  // Every other window closes with the main one; one asked for after that would keep the program alive.
  if (main_gone_) return fail("Corvella is closing");
  if (windows_.contains(page.label)) return fail("a window labelled " + page.label + " is open already");
  auto* win = new Win{page.label, nullptr, nullptr, nullptr, page.hidden, this, page.on_destroyed, false};
  win->floating = page.floating;
  win->navigation = page.navigation;

  win->content = page_content(win, page);
  const char* ground_colour = make_view(win, page.data_folder);
  make_window(win, page, ground_colour);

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

// The window around the view, with the page's ground until the page has drawn, and its handlers.
void GtkShell::make_window(Win* win, const PageWindow& page, const char* ground_colour) {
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
  win->overlay = pane_overlay(GTK_WIDGET(win->view));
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

// Clears a shaped window's picture outside its boxes; connected after the window has drawn its view.
gboolean clear_outside_boxes(GtkWidget* widget, cairo_t* cr, gpointer data) {
  const auto* win = static_cast<GtkShell::Win*>(data);
  const cairo_rectangle_int_t whole{0, 0, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)};
  cairo_region_t* outside = cairo_region_create_rectangle(&whole);
  for (const auto& b : win->boxes) {
    const cairo_rectangle_int_t r{b.x, b.y, b.width, b.height};
    cairo_region_subtract_rectangle(outside, &r);
  }
  cairo_save(cr);
  gdk_cairo_region(cr, outside);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_fill(cr);
  cairo_restore(cr);
  cairo_region_destroy(outside);
  return FALSE;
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
  // Over a compositor the window shows whole, and it shows what the window holds: WebKit's painting
  // without GPU compositing only adds each change onto what it drew before, so where the page now draws
  // nothing (a pill that went or shrank) its old picture would stay. After the page's picture, all
  // outside its boxes is made clear.
  g_signal_connect_after(win->window, "draw", G_CALLBACK(clear_outside_boxes), win);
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
    // Drawn again whole, so that what the boxes no longer hold is cleared.
    gtk_widget_queue_draw(win.window);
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
