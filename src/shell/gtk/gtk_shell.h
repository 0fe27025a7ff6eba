#pragma once
// The desktop shell on GTK 3 and WebKitGTK 4.1: windows holding one web view each, our own pages served
// under corvella://localhost/, commands from those pages through a script message handler with reply,
// and events into the pages through the delivery function of the page API. All GTK and WebKit calls run
// on the main thread; the Shell operations may be called from any thread and hop there.
#include <deque>
#include <filesystem>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>

#include "core/application.h"
#include "core/command.h"
#include "shell/event_batch.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace corvella::gtk {

// WebKit paints its pages with Skia on the GPU unless told otherwise. Where the only GL is a software
// one (no GPU device to open, or software GL asked for), that compiles each of the page's shaders on the
// processor before the first frame can show, so pages are painted on the processor instead; and its
// threaded compositor on that software GL crashed the web process under load (a busy canvas page showed
// it), so pages are composited without it. A choice already made in the environment stands. Called before any thread starts: it sets the environment
// that WebKit's processes inherit.
void paint_on_cpu_without_gpu();

class GtkShell : public Shell {
 public:
  explicit GtkShell(bool automation);
  ~GtkShell() override;

  void set_app(AppHandle app) { app_ = std::move(app); }

  void open_page_window(const PageWindow& page, std::function<void(Result<>)> done) override;
  // Makes the window at once; on the main thread only (the start-up's main window, before the loop runs).
  Result<> open_now(const PageWindow& page);
  std::optional<bool> is_maximized(std::string_view label) override;
  Result<> set_zoom(std::string_view label, double factor) override;
  void set_window_events(WindowEvents events) override { events_ = std::move(events); }
  void open_pane_view(const PaneView& view, std::function<void(Result<>)> done) override;
  Result<> load_pane_view(std::string_view label, std::string_view address) override;
  void place_pane_view(std::string_view label, int x, int y, int width, int height) override;
  void pane_view_op(std::string_view label, PaneOp op) override;
  void step_pane_view(std::string_view label, PaneOp op, std::function<void(Result<>)> done) override;
  void pane_view_address(std::string_view label, std::function<void(std::optional<std::string>)> done) override;
  void run_pane_script(std::string_view label, std::string script, std::string world,
                       std::function<void(std::optional<std::string>)> done) override;
  void pane_view_pixels(std::string_view label, std::function<void(std::optional<Result<Pixels>>)> done) override;
  void watch_main_window(std::function<void(bool destroyed)> f) override;
  bool makes_windows() const override { return true; }
  void show_without_focus(std::string_view label) override;
  Result<WindowFrame> window_frame(std::string_view label) override;
  Result<> move_window(std::string_view label, int x, int y) override;
  Result<> resize_window(std::string_view label, int width, int height) override;
  Result<> ignore_mouse(std::string_view label) override;
  Result<> set_window_boxes(std::string_view label, std::vector<DesktopRect> boxes) override;
  std::optional<unsigned long> native_window(std::string_view label) override;
  std::optional<DesktopRect> monitor_of(std::string_view label) override;
  bool when_destroyed(std::string_view label, std::function<void()> f) override;

  void emit(std::string_view event, const json::value& payload, std::optional<std::string_view> target) override;
  std::vector<std::string> window_labels() override;
  void window_op(std::string_view label, WindowOp op) override;
  // A later start's: the window comes forward with the launcher's token (empty: none), and the
  // launcher's startup notice ends.
  void present_from_start(std::string_view label, std::string startup_id);
  void quit(int code) override;
  Result<> restart_app() override;
  void choose_folder(std::string_view label, std::string_view title,
                     std::function<void(std::optional<std::filesystem::path>)> done) override;
  void choose_files(std::string_view label, std::function<void(std::vector<std::filesystem::path>)> done) override;
  int exit_code() const { return exit_code_; }
  // A restart was asked for: once the loop has ended and the exit steps have run, the program starts anew.
  bool restarting() const { return restarting_.load(); }

  struct Win {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    bool hidden = false;
    GtkShell* shell = nullptr;
    std::function<void()> on_destroyed;
    bool dragging_in = false;  // files from outside are over the window
    bool handed_to_driver = false;  // a test run's WebDriver session drives this window
    GtkWidget* overlay = nullptr;   // holds the view, and the pane views laid over it
    std::optional<Floating> floating;
    std::function<bool(const std::string&)> navigation;
    std::vector<DesktopRect> boxes;  // a shaped window's, in CSS pixels
    std::vector<std::function<void()>> destroyed_hooks;
    bool page_ready = false;  // its page has loaded: the events meant for it go to it at once
  };
  // A window's page starts or ends loading; main thread only. Once it has loaded, the events that were
  // meant for the window meanwhile go to it, in the order they came.
  void page_load_changed(Win* win, bool finished);

  // A pane's web view, laid over the main window's view.
  struct Pane {
    PaneView options;  // its label and handlers
    WebKitWebView* view = nullptr;
    GtkShell* shell = nullptr;
    int x = 0, y = 0, width = 1000, height = 700;
    std::string asked;  // the address last asked of the view by us
  };

 private:
  WebKitWebContext* context(const std::filesystem::path& data_folder);
  WebKitWebContext* pane_context(const std::filesystem::path& data_folder);
  // The parts of a window's making: its page's web view (answering the page's ground colour) and the
  // window around it.
  const char* make_view(Win* win, const std::filesystem::path& data_folder);
  void make_window(Win* win, const PageWindow& page, const char* ground_colour);
  Result<> open_pane_now(const PaneView& view);
  // Runs `f` on the main thread with the pane of that label, when there is one then.
  void with_pane(std::string_view label, std::function<void(Pane&)> f);
  void forget(Win* win);
  void make_floating(Win* win, const Floating& floating);
  // Without a compositor a shaped window shows only its boxes, through the X shape; over one it shows
  // whole, cleared outside its boxes as it draws; main thread only.
  void apply_shape(Win* win);
  // Runs `f` on the main thread with the window of that label and hands back its answer, waiting for
  // it from any other thread; the failure when there is no such window or the loop has ended.
  template <class T>
  Result<T> with_window(std::string_view label, std::function<Result<T>(Win&)> f);
  void handle_message(Win* win, const std::string& text, void* reply, void* js_context);
  void run_message(Win* win, Result<json::value> message, void* reply, void* js_context);
  void run_waiting();
  void choose(std::string_view label, std::string_view title, bool folder,
              std::function<void(std::vector<std::filesystem::path>)> done);
  void shell_operation(Win* win, const std::string& op, const json::value& args, const Reply& reply);
  // A long answer waits here for its page to fetch it; the page is told where.
  std::string hold_answer(std::string text);
  // A long command's text, handed in as the body of a request to the shell's own channel, waits here
  // for the page's message that names it; its token is the request's answer.
  static void hand_in_command(GtkShell* shell, WebKitURISchemeRequest* request, std::string_view more_of);
  static void serve_answer(WebKitURISchemeRequest* request, gpointer shell);
  // Hands the deliveries to every window that shows one of our pages, as one script; main thread only.
  void deliver(const std::vector<Delivery>& deliveries);

  bool automation_;
  bool test_run_;
  WebKitWebContext* context_ = nullptr;
  AppHandle app_;
  std::map<std::string, Win*, std::less<>> windows_;  // main thread only
  WebKitWebContext* pane_context_ = nullptr;          // the pane views' profile
  std::map<std::string, Pane*, std::less<>> panes_;   // main thread only
  std::vector<std::string> pane_labels_;              // a copy for other threads, under labels_lock_
  std::function<void(bool)> main_watch_;              // main thread only
  bool main_gone_ = false;                            // main thread only
  std::mutex labels_lock_;
  std::vector<std::string> labels_;  // a copy for other threads
  std::map<std::string, unsigned long, std::less<>> native_ids_;  // X ids of the windows, under labels_lock_
  struct Held {
    std::string text;
    gint64 since;  // monotonic microseconds
  };
  std::map<std::string, Held, std::less<>> held_answers_;  // main thread only: token -> an answer's text
  std::map<std::string, Held, std::less<>> held_commands_;  // main thread only: token -> a long command's text
  // A message that waits for its turn behind a long command still being read.
  struct Waiting {
    Win* win;
    std::string label;
    std::optional<Result<json::value>> message;  // set once read
    void* reply;
    void* ctx;
  };
  std::deque<std::shared_ptr<Waiting>> waiting_;  // main thread only, in the order the messages came
  int exit_code_ = 0;
  std::atomic<bool> restarting_{false};
  WindowEvents events_;
  EventBatch events_batch_;  // the events of the frame on its way
  // The events sent to a window (by its label) before its page had loaded, when its scripts could not
  // hear them yet: the network server takes phones while the main page is still starting. Main thread only.
  std::map<std::string, std::vector<Delivery>, std::less<>> held_events_;
  static constexpr std::size_t held_events_most = 1000;  // per window; past it the oldest go
  // The labels of every window opened so far: a window that has closed hears nothing more, and what is
  // sent to it is not kept. Main thread only.
  std::set<std::string, std::less<>> opened_;

  friend struct Callbacks;  // the toolkit's signal handlers (shell_parts.h)
};

}  // namespace corvella::gtk
