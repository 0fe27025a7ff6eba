#pragma once
// What the program asks of the desktop shell, whichever one runs it: the GTK/WebKit windows of a
// normal run, or the headless shell of corvella-cmd and the unit tests. Every call may come from any
// thread; an implementation queues window work to its event-loop thread.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace corvella {

enum class WindowOp { Unminimize, Show, Focus, Minimize, Maximize, Unmaximize, RequestClose, Destroy };

// A window that floats over the desktop, as Buzz's do: no frame, above the other windows, out of the
// taskbar and the pager, not resizable, made hidden off every screen and shown only by
// show_without_focus, and see-through wherever its page draws nothing.
struct Floating {
  bool takes_focus = false;  // the keyboard may come to it when it is clicked
  // It shows only the boxes its page reports (set_window_boxes), none at first: without a compositor its
  // see-through parts would show black, and over one what its page no longer draws would stay.
  bool shaped = false;
};

// A rectangle in physical pixels of the desktop.
struct DesktopRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const DesktopRect&) const = default;
};

// Where a window lies, in physical pixels (its outer edges), and its scale factor.
struct WindowFrame {
  double scale = 1;
  int x = 0, y = 0, width = 0, height = 0;
};

// A window holding one web view that shows one of our pages.
struct PageWindow {
  std::string label;
  std::string page;  // the page's address under our origin, such as "index.html"
  std::string title;
  int width = 1280, height = 840, min_width = 0, min_height = 0;
  bool hidden = false;       // made but never shown or focused
  std::string init_script;   // runs in the page's main frame before its own scripts
  std::filesystem::path data_folder;  // the web views' own data folder ("webview" in the data folder)
  std::function<void()> on_destroyed;  // called on the event-loop thread once the window is gone
  std::optional<Floating> floating;
  // Decides every navigation when set: true lets it go there; a refused one goes nowhere, not even to
  // the default browser.
  std::function<bool(const std::string& address)> navigation;
};

// What the program answers to the windows' own events. Each runs on the event-loop thread.
struct WindowEvents {
  std::function<bool(const std::string& label)> close_requested;  // true: keep the window open
  std::function<void(const std::string& label, bool over)> drag;  // files dragged in (true) or out (false)
  std::function<void(const std::string& label, std::vector<std::filesystem::path> paths)> dropped;
};

// A web view of outside pages laid over the main window's page: a chat pane's browser. It lives in a
// profile of its own under `data_folder`, where its cookies are kept; its pages get no way to our
// commands, and a request of theirs for our own pages is answered with a refusal. Each handler runs on
// the event-loop thread.
struct PaneView {
  std::string label;
  std::string address;      // loaded first
  std::string init_script;  // runs in every page's top frame, in the page's own world, before its scripts
  std::filesystem::path data_folder;
  bool hidden = false;  // never shown, never given the keyboard
  std::function<void(const std::string& address, bool finished)> load;  // a load started or finished
  // Every navigation of the page and of its frames, and every redirect: true lets it go there.
  std::function<bool(const std::string& address)> navigation;
  std::function<void(const std::string& address)> new_window;  // no window is ever made for it
  std::function<bool()> download;                               // true lets a download go on
  std::function<int()> own_page_status;                         // the status our own pages answer it with
};

enum class PaneOp { Show, Hide, Back, Forward, Reload, Destroy };

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends an event to the pages of every window. With a target, only listeners that take all events of
  // that name, or that listen for exactly that label, hear it.
  virtual void emit(std::string_view event, const json::value& payload,
                    std::optional<std::string_view> target = std::nullopt) = 0;

  // The labels of the windows that exist now.
  virtual std::vector<std::string> window_labels() = 0;
  bool has_window(std::string_view label);

  // An operation on the window with that label: at once on the event-loop thread, queued there from any
  // other; a missing window or a refused request is ignored.
  virtual void window_op(std::string_view label, WindowOp op) = 0;

  // Ends the event loop; the process then ends with `code`.
  virtual void quit(int code) = 0;
  // Ends the event loop through the usual exit steps, then starts the program file named at start again
  // with the same arguments in place of this process. The failure when this shell cannot.
  virtual Result<> restart_app() { return fail("This run cannot restart Corvella."); }

  // Makes a window and starts loading its page, on the event-loop thread; never waits for it. `done` is
  // called once: on that thread when the window is made or could not be, or with a failure when the
  // event loop has ended first (on whichever thread learns it).
  // NOLINTNEXTLINE(performance-unnecessary-value-param): an override keeps it; this default does not
  virtual void open_page_window(const PageWindow& page, std::function<void(Result<>)> done) {
    (void)page;
    done(fail("there are no windows in this run"));
  }
  // Whether the window is maximised; nothing when that cannot be told (also off the event-loop thread,
  // which never waits for it).
  virtual std::optional<bool> is_maximized(std::string_view label) {
    (void)label;
    return std::nullopt;
  }
  // Sets the zoom factor of the window's web view. Off the event-loop thread it is queued there, and a
  // window gone by then is left alone.
  virtual Result<> set_zoom(std::string_view label, double factor) {
    (void)label, (void)factor;
    return {};
  }
  // NOLINTNEXTLINE(performance-unnecessary-value-param): an override keeps it; this default does not
  virtual void set_window_events(WindowEvents events) { (void)events; }

  // Whether this shell makes windows at all (the headless one does not).
  virtual bool makes_windows() const { return false; }
  // The operations below wait for the event loop when called from another thread; a window that is
  // gone, or a loop that has ended, is their failure.
  // Shows the window without giving it the keyboard.
  virtual void show_without_focus(std::string_view label) { (void)label; }
  virtual Result<WindowFrame> window_frame(std::string_view label) {
    (void)label;
    return fail("there are no windows in this run");
  }
  // Moves the window's outer top-left corner to (x, y), and sizes it, in physical pixels.
  virtual Result<> move_window(std::string_view label, int x, int y) {
    (void)label, (void)x, (void)y;
    return fail("there are no windows in this run");
  }
  virtual Result<> resize_window(std::string_view label, int width, int height) {
    (void)label, (void)width, (void)height;
    return fail("there are no windows in this run");
  }
  // The window takes no pointer input at all: clicks go through to the windows below.
  virtual Result<> ignore_mouse(std::string_view label) {
    (void)label;
    return fail("there are no windows in this run");
  }
  // A shaped floating window's boxes, in its page's CSS pixels: it shows only these.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): an override keeps it; this default does not
  virtual Result<> set_window_boxes(std::string_view label, std::vector<DesktopRect> boxes) {
    (void)label, (void)boxes;
    return fail("there are no windows in this run");
  }
  // The window's id on the X server; nothing without one. Never waits.
  virtual std::optional<unsigned long> native_window(std::string_view label) {
    (void)label;
    return std::nullopt;
  }
  // The whole monitor (not its work area) that holds the window, or the primary one when there is no
  // such window; nothing when neither is known.
  virtual std::optional<DesktopRect> monitor_of(std::string_view label) {
    (void)label;
    return std::nullopt;
  }
  // Calls `f` on the event-loop thread once the window is gone, after the hooks given before; false when
  // there is no such window.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): an override keeps it; this default does not
  virtual bool when_destroyed(std::string_view label, std::function<void()> f) {
    (void)label, (void)f;
    return false;
  }
  // Held while a window's shape changes, and by a screen picture while it has emptied them.
  std::mutex& shapes_lock() { return shapes_lock_; }

  // Pane views, by label. Made hidden over the main window's page, on the event-loop thread; `done` is
  // called once, as for open_page_window. The others act at once on that thread and are queued there from
  // any other, in order; a view that is gone by then is left alone.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): an override keeps it; this default does not
  virtual void open_pane_view(const PaneView& view, std::function<void(Result<>)> done) {
    (void)view;
    done(fail("there are no windows in this run"));
  }
  // Loads the address in the view; fails when there is no such view.
  virtual Result<> load_pane_view(std::string_view label, std::string_view address) {
    (void)label, (void)address;
    return fail("there are no windows in this run");
  }
  // Puts the view's top-left corner at (x, y) of the main window's page, in logical pixels, at that size.
  virtual void place_pane_view(std::string_view label, int x, int y, int width, int height) {
    (void)label, (void)x, (void)y, (void)width, (void)height;
  }
  // Show leaves the keyboard where it was.
  virtual void pane_view_op(std::string_view label, PaneOp op) { (void)label, (void)op; }
  // Back, Forward or Reload, answered once with the failure of the view's script or reload, if any.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): an override keeps it; this default does not
  virtual void step_pane_view(std::string_view label, PaneOp op, std::function<void(Result<>)> done) {
    pane_view_op(label, op);
    done({});
  }
  // The address of the view's page; nothing when there is no such view.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): an override keeps it; this default does not
  virtual void pane_view_address(std::string_view label, std::function<void(std::optional<std::string>)> done) {
    (void)label;
    done(std::nullopt);
  }
  // Runs the script in the top document of the view's page, in the script world of that name (the
  // page's own world when empty), and hands over the script's value as JSON text: an empty text when
  // it did not run or has no JSON form, nothing when there is no such view. Called back once.
  // NOLINTBEGIN(performance-unnecessary-value-param): an override keeps them; this default does not
  virtual void run_pane_script(std::string_view label, std::string script, std::string world,
                               std::function<void(std::optional<std::string>)> done) {
    (void)label, (void)script, (void)world;
    done(std::nullopt);
  }
  // NOLINTEND(performance-unnecessary-value-param)
  // What the view shows now, as rows of RGBA pixels; a failure text when it cannot be taken, nothing
  // when there is no such view. Called back once.
  struct Pixels {
    int width = 0, height = 0;
    std::string rgba;  // width * height * 4 bytes
  };
  // NOLINTNEXTLINE(performance-unnecessary-value-param): an override keeps it; this default does not
  virtual void pane_view_pixels(std::string_view label, std::function<void(std::optional<Result<Pixels>>)> done) {
    (void)label;
    done(std::nullopt);
  }
  // Hears the main window's moves, resizes and scale changes (false) and its end (true), on the
  // event-loop thread; a later call replaces the earlier.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): an override keeps it; this default does not
  virtual void watch_main_window(std::function<void(bool destroyed)> f) { (void)f; }

  // The system's folder and file dialogs over the window with that label; the folder dialog shows
  // `title`. `done` is called once, on the event-loop thread (or at once), with the choice; nothing when
  // the user cancelled, when the run is hidden or when there are no windows.
  // NOLINTBEGIN(performance-unnecessary-value-param): an override keeps it; this default does not
  virtual void choose_folder(std::string_view label, std::string_view title,
                             std::function<void(std::optional<std::filesystem::path>)> done) {
    (void)label;
    (void)title;
    done(std::nullopt);
  }
  // NOLINTEND(performance-unnecessary-value-param)
  // NOLINTNEXTLINE(performance-unnecessary-value-param): an override keeps it; this default does not
  virtual void choose_files(std::string_view label, std::function<void(std::vector<std::filesystem::path>)> done) {
    (void)label;
    done({});
  }

 private:
  std::mutex shapes_lock_;
};

// A shell without windows: events and window operations go nowhere, and what was sent is kept so that
// tests can look at it.
class HeadlessShell : public Shell {
 public:
  struct Sent {
    std::string event;
    json::value payload;
    std::optional<std::string> target;
  };
  void emit(std::string_view event, const json::value& payload, std::optional<std::string_view> target) override;
  std::vector<std::string> window_labels() override { return {}; }
  void window_op(std::string_view, WindowOp) override {}
  void quit(int) override {}
  std::vector<Sent> sent();
  // Hands each event from now on, as it is sent, to `f` (under the shell's lock, so one at a time, in
  // order) instead of keeping it for `sent`.
  void listen(std::function<void(const Sent&)> f);

 private:
  std::mutex lock_;
  std::vector<Sent> sent_;
  std::function<void(const Sent&)> listener_;
};

}  // namespace corvella
