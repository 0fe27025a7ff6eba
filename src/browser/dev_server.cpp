/*
 * Finds, starts, follows and stops the development server of a chat pane. browser_dev reports what
 * would run, and browser_dev_start reads the settings again, gives the pane a new stop token and
 * spawns open_dev_server. That coroutine runs the command with two helpers beside it, one knocking
 * at the port and one sending output that was held back; both end once the shared finished signal
 * is set. Output lines go through on_dev_output_line into the pane's record and on to the main
 * page. The run holds the browser weakly, so each step locks it first and does nothing more when
 * it is gone.
 */
#include "browser/dev_server.h"

#include <re2/re2.h>
#include <unistd.h>

#include <sys/stat.h>

#include "browser/address.h"
#include "core/app_state.h"
#include "core/application.h"
#include "projects/folders.h"
#include "util/shell_run.h"
#include "util/text.h"

namespace corvella::browser {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kept_lines = 60;

// A directory can carry the execute bit too, so the file must also be a regular one. stat follows
// links, so a link to a program counts.
bool runnable(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0;
}

// The server's program and its environment: this program's own with the configuration's variables, the
// program found on that environment's PATH (a name with a "/" in it is taken from the working folder).
Result<ChildCommand> dev_command(const DevLaunch& launch) {
  if (launch.argv.empty() || launch.argv.front().empty()) return fail("The command did not start: it names no program");
  ChildCommand command;
  command.env = child_environment();
  // The configuration's variables are set before the PATH is read below, so a PATH given there
  // decides where the program is found.
  for (const auto& [name, value] : launch.env) set_env(command.env, name, value);
  const std::string& name = launch.argv.front();
  if (name.find('/') != std::string::npos) {
    command.program = fs::path(name).is_absolute() ? fs::path(name) : launch.cwd / name;
  } else {
    std::string_view path;
    for (const auto& [key, value] : command.env)
      if (key == "PATH") path = value;
    while (command.program.empty() && !path.empty()) {
      // Takes the PATH entry by entry until a program is found: with "/usr/bin::tools:/opt/bin",
      // the empty entry and the relative "tools" are passed over, and only the two absolute
      // folders are searched.
      std::string_view dir = path.substr(0, path.find(':'));
      path.remove_prefix(std::min(path.size(), dir.size() + 1));
      if (!dir.empty() && dir.front() == '/' && runnable(fs::path(dir) / name)) command.program = fs::path(dir) / name;
    }
    if (command.program.empty()) return fail("The command did not start: " + name + " is not on the PATH");
  }
  command.args.assign(launch.argv.begin() + 1, launch.argv.end());
  command.folder = launch.cwd;
  command.errors_to_output = true;
  command.null_input = true;
  return command;
}

std::uint16_t port_of(const Address& address) {
  // A port written in the address wins; otherwise the scheme gives its standard one, with 80 for
  // http and for schemes not named here.
  if (address.url.port) return *address.url.port;
  const std::string& s = address.url.scheme;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return 80;
}

// Knocks at the url's port on 127.0.0.1 every 700 ms until the page is shown, and shows it 400 ms after
// the first knock that is answered. Ends with the run.
asio::awaitable<void> watch_dev_port(std::string url, std::shared_ptr<std::atomic<bool>> shown,
                                     std::weak_ptr<Browser> weak, std::string pane, StopRef finished) {
  auto ex = co_await asio::this_coro::executor;
  auto address = read_address(url);
  asio::steady_timer timer(ex);
  auto sleep = [&timer](std::chrono::milliseconds d) {
    // as_tuple turns a timer error into a value, so a wait that is cut short does not throw out of
    // the loop.
    timer.expires_after(d);
    return timer.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  while (!finished->signalled()) {
    co_await sleep(700ms);
    // Once the page is shown, or when the url cannot be read, the loop only waits for the run to
    // end. The signal is looked at after the sleep as well, since the run may have ended during
    // it.
    if (finished->signalled() || !address || *shown) continue;
    asio::ip::tcp::socket socket(ex);
    asio::ip::tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port_of(*address));
    auto [ec] = co_await socket.async_connect(at, asio::as_tuple(asio::use_awaitable));
    // A refused connection means that nothing listens yet, so the next round tries again.
    if (ec) continue;
    boost::system::error_code ignored;
    socket.close(ignored);
    co_await sleep(400ms);
    if (finished->signalled()) break;
    // The flag is shared with on_dev_output_line, which may find an address in the output first.
    // Whichever side takes it first shows the page, and the other does nothing.
    if (auto browser = weak.lock()) show_dev_server(*browser, pane, url, *shown);
  }
}

// The pane's kept output, without making a record for it.
std::string recorded_output(Browser& browser, std::string_view pane) {
  std::shared_ptr<BrowserPane> record;
  {
    std::lock_guard hold(browser.panes_lock);
    auto it = browser.panes.find(pane);
    if (it == browser.panes.end()) return "";
    // Only the pointer is taken under the panes lock, which is free again before the record's own
    // lock is taken.
    record = it->second;
  }
  std::lock_guard hold(record->output_lock);
  return record->output;
}

}  // namespace

std::string last_output_lines(std::string_view text) {
  std::string trimmed = shell_output_line(text);
  std::size_t cut = 0, seen = 0;
  for (std::size_t i = trimmed.size(); i > 0; --i)
    if (trimmed[i - 1] == '\n' && ++seen == kept_lines) {
      cut = i;
      break;
    }
  std::string out;
  out.reserve(trimmed.size() - cut);
  for (std::size_t i = cut; i < trimmed.size(); ++i)
    if (!(trimmed[i] == '\r' && i + 1 < trimmed.size() && trimmed[i + 1] == '\n')) out += trimmed[i];
  return out;
}

void on_dev_output_line(std::string& output, DevRun& run, std::string_view line) {
  append_capped_line(output, line);
  auto browser = run.browser.lock();
  if (!browser) return;
  // The record gets the shortened text, while the longer output stays with the run for the address
  // search below.
  std::string last = last_output_lines(output);
  {
    auto record = pane_entry(*browser, run.pane);
    std::lock_guard hold(record->output_lock);
    record->output = last;
  }
  if (!*run.shown) {
    static const RE2 escapes(R"(\x1b\[[0-9;]*[A-Za-z])");
    static const RE2 local_address(R"((https?://(?:localhost|127\.0\.0\.1|\[::1\]):\d{2,5}[^\s'"]*))");
    // Colour codes can stand inside an address, for example between the colon and the port, and
    // would break the match, so they are removed first, from a copy.
    std::string plain = output;
    RE2::GlobalReplace(&plain, escapes, "");
    std::string found;
    if (RE2::PartialMatch(plain, local_address, &found)) {
      while (!found.empty() && (found.back() == ',' || found.back() == '.' || found.back() == ')')) found.pop_back();
      show_dev_server(*browser, run.pane, found, *run.shown);
    }
  }
  std::lock_guard hold(run.send_lock);
  auto now = Clock::now();
  if (now - run.last_event > 300ms) {
    run.last_event = now;
    run.held = false;
    emit_browser(*browser, {{"pane", run.pane}, {"dev", {{"state", "running"}, {"out", last}}}});
  } else {
    run.held = true;
  }
}

void send_held_dev_output(DevRun& run) {
  auto browser = run.browser.lock();
  if (!browser) return;
  std::lock_guard hold(run.send_lock);
  auto now = Clock::now();
  // The reader and the timer both come through send_lock, so the test and the update of last_event
  // are one step. If a line has been sent since the last tick, held is false and nothing goes out
  // twice.
  if (run.over || !run.held || now - run.last_event <= 300ms) return;
  run.last_event = now;
  run.held = false;
  // Reads the record, not a text kept with the run, so the page gets the newest output and not
  // that of the line first held.
  emit_browser(*browser, {{"pane", run.pane}, {"dev", {{"state", "running"}, {"out", recorded_output(*browser, run.pane)}}}});
}

namespace {

// Sends the held output every 300 ms until the run ends.
asio::awaitable<void> send_held_output(std::shared_ptr<DevRun> run, StopRef finished) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!finished->signalled()) {
    timer.expires_after(300ms);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!finished->signalled()) send_held_dev_output(*run);
  }
}

}  // namespace

asio::awaitable<void> open_dev_server(std::string pane, DevLaunch launch, std::weak_ptr<Browser> weak, StopToken stop) {
  auto run = std::make_shared<DevRun>(pane, weak);
  // This signal is apart from the stop token: it is set on every kind of ending below, also when
  // the server exits by itself or never started, and it is what ends both helpers.
  auto finished = std::make_shared<StopHandle>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, watch_dev_port(launch.url, run->shown, weak, pane, finished), asio::detached);
  asio::co_spawn(ex, send_held_output(run, finished), asio::detached);
  ShellOutcome outcome;
  if (auto command = dev_command(launch); !command) {
    outcome.error = command.error();
  } else {
    ShellRun shell;
    shell.command = std::move(*command);
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    shell.on_line = [run](std::string& output, std::string_view line) { on_dev_output_line(output, *run, line); };
    // The token is the one stored in the pane's record, so a stop or a newer start reaches this
    // run through it.
    shell.stops = {stop};
    // What the server left running is ended only once it falls silent for 500 ms.
    shell.drain_gap = 500ms;
    shell.drain_most = std::chrono::hours(24 * 365);
    shell.term_grace = 1500ms;
    outcome = co_await run_shell(std::move(shell));
  }
  finished->signal();
  {
    std::lock_guard hold(run->send_lock);
    // Taking send_lock waits for a held send in progress, and over then blocks later ones, so the
    // helper cannot put "running" behind the final state sent below.
    run->over = true;
  }
  auto browser = weak.lock();
  if (!browser) co_return;
  json::object dev;
  switch (outcome.how) {
    case ShellOutcome::How::exited: {
      // A server ended by a signal gets the shell's usual code, 128 plus the signal's number:
      // signal 15 is reported as 143.
      int code = outcome.exit_signal ? 128 + outcome.exit_signal : outcome.exit_code;
      dev = json::object{{"state", "ended"}, {"code", code}, {"out", last_output_lines(outcome.output)}};
      break;
    }
    case ShellOutcome::How::failed:
      dev = json::object{{"state", "ended"}, {"why", outcome.error}, {"out", recorded_output(*browser, pane)}};
      break;
    case ShellOutcome::How::timed_out:
    case ShellOutcome::How::stopped:
      dev = json::object{{"state", "stopped"}, {"out", recorded_output(*browser, pane)}};
      break;
  }
  emit_browser(*browser, {{"pane", pane}, {"dev", std::move(dev)}});
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> browser_dev(Context& ctx) {
  auto app = ctx.state<App>();
  const auto& folder = ctx.optional_text("folder");
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  auto found = co_await ctx.app()->runtime.run_blocking([&]() -> Result<std::optional<DevLaunch>> {
    // Checking the folder and reading its files can block, so this runs off the coroutine's
    // thread. No folder and a folder without a setup both come out as null, while a refused folder
    // is an error.
    auto checked = check_picked_folder(*app, folder);
    if (!checked) return fail(checked.error());
    if (!*checked) return std::optional<DevLaunch>();
    return dev_launch_settings(**checked);
  });
  if (!found) co_return fail(found.error());
  if (!*found) co_return json::value(nullptr);
  co_return json::value(json::object{{"show", (*found)->show}, {"url", (*found)->url}});
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> browser_dev_start(Context& ctx) {
  auto app = ctx.state<App>();
  auto browser = ctx.state<Browser>();
  const std::string& pane = ctx.text("pane");
  std::optional<std::string> folder = ctx.text("folder");
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  auto found = co_await ctx.app()->runtime.run_blocking([&]() -> Result<DevLaunch> {
    auto checked = check_picked_folder(*app, folder);
    if (!checked) return fail(checked.error());
    if (!*checked) return fail("Pick a folder first");
    auto launch = dev_launch_settings(**checked);
    if (!launch) return fail("This folder has no dev server set up");
    return std::move(*launch);
  });
  if (!found) co_return fail(found.error());
  // The files are read anew at the start and may have changed since the button was drawn. The page
  // sends back the command words it showed, and the server starts only when they still match.
  if (found->show != ctx.text("show")) co_return fail("The dev server setup changed. Look at the button again.");
  auto record = pane_entry(*browser, pane);
  auto token = std::make_shared<StopHandle>();
  {
    std::lock_guard hold(record->dev_lock);
    // The new token goes in as the old one comes out, under one lock, so of two starts at the same
    // time the later cancels the earlier and no token is lost. With no earlier run, cancel is
    // given null and does nothing.
    cancel(std::exchange(record->dev, token));
  }
  {
    std::lock_guard hold(record->output_lock);
    record->output.clear();
  }
  // Sent before the run is spawned, so the page hears "starting" ahead of anything this run
  // reports.
  emit_browser(*browser, {{"pane", pane}, {"dev", {{"state", "starting"}, {"show", found->show}}}});
  asio::co_spawn(ctx.app()->runtime.io(), open_dev_server(pane, std::move(*found), browser->self, token), asio::detached);
  co_return json::value(nullptr);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> browser_dev_stop(Context& ctx) {
  auto browser = ctx.state<Browser>();
  StopToken token;
  {
    std::lock_guard hold(browser->panes_lock);
    if (auto it = browser->panes.find(ctx.text("pane")); it != browser->panes.end()) {
      // The pane's lock is taken inside the panes lock, in the order that browser.h lays down.
      std::lock_guard dev(it->second->dev_lock);
      token = std::exchange(it->second->dev, nullptr);
    }
  }
  // The token is signalled after both locks are released. It is null when the pane has no record
  // or no run, and the command then still succeeds.
  cancel(token);
  co_return json::value(nullptr);
}

}  // namespace corvella::browser
