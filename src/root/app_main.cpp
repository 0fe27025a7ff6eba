#include "root/app_main.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/main_thread.h"
#include "engines/buzz_process.h"
#include "remote/server.h"
#include "root/setup.h"
#include "servers/tool_servers.h"
#include "shell/assets.h"
#include "shell/config.h"
#include "shell/gtk/app_identity.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/instance.h"
#include "shell/windows.h"
#include "util/process.h"
#include "voice/voice.h"
#include "voice/whisper.h"

namespace corvella::gtk {

namespace {

// The chat list passes through the program as texts and lists of tens of megabytes. Left to its own
// rule, the allocator raises its thresholds to the largest block let go, after which such blocks come
// from its heaps and what they leave behind stays with the program for good (a thread's heap is trimmed
// only from its top, and only past twice that size). Fixed thresholds map large blocks on their own and
// hand them back whole, and trim a heap's top once a megabyte of it is free.
void hand_large_blocks_back() {
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

int could_not_start(const std::string& why) {
  std::fprintf(stderr, "Corvella could not start: %s\n", why.c_str());
  return 101;
}

// What the shell is built from: the fixed configuration and the embedded pages.
struct AppContext {
  std::string_view name, version, policy;
  std::size_t pages = 0;
};

void* build_context(void* out) {
  auto* context = static_cast<AppContext*>(out);
  context->name = config::product_name;
  context->version = config::version;
  context->policy = config::page_security_policy;
  context->pages = assets::keys().size();
  return nullptr;
}

// The context is built on a thread of its own with an 8 MiB stack while the main thread waits.
bool build_context_on_big_stack(AppContext& context) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  if (pthread_create(&thread, &attr, build_context, &context) != 0) {
    pthread_attr_destroy(&attr);
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::exit(101);
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  return context.pages > 0 && assets::lookup("/index.html").has_value();
}

// A second start brings the main window forward: un-minimised, shown and focused, in that order, with
// the launcher's token where it gave one.
void bring_main_forward(gtk::GtkShell& shell, const SecondStart& start) {
  shell.present_from_start("main", start.startup_id);
}

// Starts the program file again in place of this process, once the exit steps have run.
[[noreturn]] void start_again(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  kill_all_children();
  give_back_descriptor_limit();  // the new start raises it again and must see the limit from before
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  std::fprintf(stderr, "Corvella could not start again: %s\n", std::strerror(errno));
  std::_Exit(101);
}

}  // namespace

int app_main(int argc, char** argv) {
  hand_large_blocks_back();
  paint_on_cpu_without_gpu();
  // What a restart starts again: after an update has replaced the program file, the process's own link
  // names a deleted file, so the path is taken now, and the arguments before GTK takes its own out.
  std::error_code no_program;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", no_program);
  const std::vector<std::string> arguments(argv, argv + argc);
  const bool hidden = hidden_run();
  // Test hooks exist only in a test run: CORVELLA_TEST present.
  bool automation = false;
  if (std::getenv("CORVELLA_TEST"))
    for (int i = 1; i < argc; ++i) automation = automation || std::strcmp(argv[i], "--automation") == 0;

  // The program's children end with it; orphans below it are ours to reap.
  become_subreaper();

  InstanceGuard guard;
  if (!hidden) {
    std::vector<std::string> args(argv, argv + argc);
    auto outcome = guard.acquire(args);
    if (!outcome) return could_not_start(outcome.error());
    if (*outcome == InstanceGuard::Outcome::Handed) return 0;
  }

  gtk::take_application_name();
  if (!gtk_init_check(&argc, &argv)) return could_not_start("no display to show windows on");
  gtk::use_application_icon();

  AppContext context;
  if (!build_context_on_big_stack(context)) {
    std::fputs("The application context failed while it was being made: the embedded pages are missing.\n", stderr);
    return 101;
  }

  Runtime runtime;
  GtkShell shell(automation);
  auto app = std::make_shared<Application>(shell, runtime, hidden);
  shell.set_app(app);
  if (!hidden) guard.listen([&shell](const SecondStart& start) { bring_main_forward(shell, start); });

  // A desktop logout sends SIGTERM: it is the user's quit, and the exit steps after the loop run as for any
  // other. Later ones while those run are taken in too, not left to end the program half-way.
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer shell) -> gboolean {
        static_cast<GtkShell*>(shell)->quit(0);
        return G_SOURCE_CONTINUE;
      },
      &shell);
  handle_window_events(app);
  auto started = setup_app(app, [&](const std::filesystem::path& webview) {
    PageWindow page;
    page.label = "main";
    page.page = "index.html";
    page.title = std::string(config::product_name);
    page.width = 1280;
    page.height = 840;
    page.min_width = 720;
    page.min_height = 480;
    page.hidden = hidden;
    page.data_folder = webview;
    return shell.open_now(page);
  });
  if (!started) {
    main_loop_ended();
    runtime.stop();
    return could_not_start(started.error());
  }

  gtk_main();
  // Still on the main thread: the engines' turns and agent processes end first, each with its whole
  // process group, so none outlives the window the user closed.
  if (auto mode = app->state<listen::Mode>()) voice::stop_listening(*mode);
  if (auto shared = app->state<App>()) engines::end_all_on_exit(*shared);
  if (auto voice = app->state<voice::Voice>()) voice::stop_whisper(*voice);
  // Work queued for the loop from now on never runs; whoever waits for it learns so.
  main_loop_ended();
  // The phones' sessions end while the runtime still runs: its teardown must not meet them half-way.
  if (auto remote = app->state<RemoteState>()) end_phone_sessions(*remote);
  // The shell is not torn down: threads such as close watchdogs may still hold it, and the process ends here.
  runtime.stop();
  std::fflush(nullptr);
  if (shell.restarting() && !no_program) start_again(program, arguments);
  std::exit(shell.exit_code());
}

}  // namespace corvella::gtk
