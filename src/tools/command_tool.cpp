#include "tools/command_tool.h"

#include <mutex>

#include "rules/commands.h"
#include "tools/approval.h"
#include "tools/pane_tools.h"
#include "tools/pool.h"
#include "util/oneshot.h"
#include "util/process.h"
#include "util/shell_run.h"
#include "util/text.h"

namespace corvella::tools {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto progress_every = std::chrono::milliseconds(700);
constexpr std::size_t shown_lines = 14;
constexpr std::size_t report_chars = 12001;

constexpr const char* stopped_text = "The user stopped this answer. Nothing was written.";
constexpr const char* refused_text =
    "The user refused this command. It did not run. Do not try it another way.";
constexpr const char* stale_text =
    "The command changed while the user was deciding, so it did not run. Call it again.";
constexpr const char* changed_note =
    "(This command, or a script it runs, changed since the user last allowed it.)";
constexpr const char* timed_out_text = "It ran longer than 30 minutes, so it was ended";

bool is_stopped(const hub::RunningTurn& turn, const StopRef& call_stop) {
  return turn.stop->signalled() || (call_stop && call_stop->signalled());
}

std::uint64_t fill_on_stop(const StopRef& stop, const OneShotRef<bool>& box) {
  return stop->on_stop([box] { box->set(true); });
}

// The folder's one command turn, waited for while either stop may come first. A wait given up still
// takes the permit when it comes, and hands it on at once.
class FolderTurn {
 public:
  explicit FolderTurn(hub::FileTurnRef turn) : turn_(std::move(turn)) {}
  ~FolderTurn() {
    std::lock_guard hold(state_->lock);
    if (state_->held)
      turn_->release();
    else
      state_->gave_up = true;
  }
  FolderTurn(const FolderTurn&) = delete;
  FolderTurn& operator=(const FolderTurn&) = delete;

  // True when the turn is this call's; false when a stop came first.
  asio::awaitable<bool> take(StopRef pane_stop, StopRef call_stop) {
    auto got = make_one_shot<bool>();
    auto ex = co_await asio::this_coro::executor;
    auto waiting = wait(turn_, state_, got);
    asio::co_spawn(ex, std::move(waiting), asio::detached);
    auto pane = make_one_shot<bool>(), own = make_one_shot<bool>();
    auto pane_id = fill_on_stop(pane_stop, pane);
    auto own_id = call_stop ? fill_on_stop(call_stop, own) : 0;
    auto racing = first_ready({got, pane, own});
    auto first = co_await std::move(racing);
    pane_stop->forget(pane_id);
    if (call_stop) call_stop->forget(own_id);
    co_return first&&* first == 0 && !is_stopped_now(pane_stop, call_stop);
  }

 private:
  struct State {
    std::mutex lock;
    bool held = false, gave_up = false;
  };
  static bool is_stopped_now(const StopRef& a, const StopRef& b) {
    return a->signalled() || (b && b->signalled());
  }
  static asio::awaitable<void> wait(hub::FileTurnRef turn, std::shared_ptr<State> state,
                                    OneShotRef<bool> got) {
    auto acquiring = turn->acquire();
    co_await std::move(acquiring);
    {
      std::lock_guard hold(state->lock);
      if (state->gave_up) {
        turn->release();
        co_return;
      }
      state->held = true;
    }
    got->set(true);
  }

  hub::FileTurnRef turn_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The run line as card rows: one [" ", line] per line.
json::array run_rows(std::string_view run) {
  json::array rows;
  std::size_t start = 0;
  while (start < run.size()) {
    std::size_t nl = run.find('\n', start);
    std::string_view line =
        run.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    rows.push_back(json::array{" ", std::string(line)});
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return rows;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

void finish_run_step(const engines::NewsFn& news, std::string_view id, std::string_view text,
                     std::string_view out) {
  if (!news) return;
  news(json::object{{"step", json::object{{"id", std::string(id)},
                                          {"done", true},
                                          {"text", std::string(text)},
                                          {"out", std::string(out)}}}});
}

std::optional<std::string> approval_label(const ApprovalOutcome& approval) {
  if (approval.user_saw_card) return std::nullopt;
  return approval.who;
}

// The command and its fingerprint now. Reading the list and the named scripts blocks: the pool does it.
struct Looked {
  Result<rules::CommandEntry> command = fail("");
  std::string fingerprint;
};

std::function<Looked()> look_up_command(std::shared_ptr<rules::CommandStore> store,
                                        std::filesystem::path folder, std::string name) {
  return [store = std::move(store), folder = std::move(folder), name = std::move(name)] {
    Looked looked;
    looked.command = rules::find_allowed_command(*store, folder, name);
    if (looked.command) looked.fingerprint = rules::command_fingerprint(folder, looked.command->run);
    return looked;
  };
}

std::function<Result<>()> save_yes(std::shared_ptr<rules::CommandStore> store, std::filesystem::path folder,
                                   std::string name, std::string fingerprint) {
  return [store = std::move(store), folder = std::move(folder), name = std::move(name),
          fingerprint = std::move(fingerprint)] {
    return rules::save_command_yes(*store, folder, name, fingerprint);
  };
}

ShellLineHandler progress_handler(CommandProgress& progress) {
  return [&progress](std::string& output, std::string_view line) {
    append_command_output(output, progress, line);
  };
}

ToolResult run_failed(const engines::NewsFn& news, std::string_view step, std::string_view name,
                      const std::string& text) {
  finish_run_step(news, step, std::string(name) + ": " + text, "");
  return tool_error_text(text);
}

// The yes for a command whose saved yes does not fit: the card through the approval flow, then the
// checks that what was allowed is still what would run. Nothing when it may run, else the result.
asio::awaitable<std::optional<ToolResult>> ask_to_run(rules::CommandEntry command, std::string fingerprint,
                                                      std::filesystem::path folder, hub::TurnRef turn,
                                                      hub::ToolStateRef tools, StopRef call_stop) {
  const engines::NewsFn& news = turn->news;
  std::shared_ptr<rules::CommandStore> store = tools->commands;
  std::string id = new_card_id();
  json::object card{{"id", id},           {"file", command.name},         {"act", "run"},
                    {"state", "waiting"}, {"again", !command.ok.empty()}, {"diff", nullptr},
                    {"who", nullptr}};
  ApprovalRequest request{
      (command.ok.empty() ? std::string() : std::string(changed_note) + "\n") + command.run, "run",
      command.name, true};
  auto asking = request_approval(std::move(request), card, run_rows(command.run), turn, tools, call_stop);
  ApprovalOutcome approval = co_await std::move(asking);
  if (approval.how == ApprovalOutcome::How::refused) co_return ToolResult{false, refused_text};
  if (approval.how == ApprovalOutcome::How::reviewer_refused)
    co_return ToolResult{false, reviewer_refusal_text(approval.why, "It did not run.")};

  auto second_look = on_blocking_pool<Looked>(*tools, look_up_command(store, folder, command.name),
                                              Looked{fail(rules::no_such_command_text), {}});
  Looked again = co_await std::move(second_look);
  if (!again.command) co_return tool_error_text(again.command.error());
  if (again.fingerprint != fingerprint || again.command->run != command.run) {
    send_run_card(news, id, command.name, command.ok, "stale", nullptr, std::nullopt);
    co_return ToolResult{false, stale_text};
  }
  if (approval.user_saw_card) {
    auto saving = on_blocking_pool<Result<>>(*tools, save_yes(store, folder, command.name, fingerprint),
                                             fail("Your answer could not be saved: the save stopped"));
    Result<> saved = co_await std::move(saving);
    if (!saved) co_return tool_error_text(saved.error());
  }
  send_run_card(news, id, command.name, command.ok, "done", nullptr, approval_label(approval));
  co_return std::nullopt;
}

// The run itself, as a step of the answer, and its report.
asio::awaitable<ToolResult> run_allowed(rules::CommandEntry command, std::filesystem::path folder,
                                        hub::TurnRef turn, hub::ToolStateRef tools, StopRef call_stop,
                                        CommandLimits limits) {
  const engines::NewsFn& news = turn->news;
  const std::string step = next_step_id(*tools);
  const auto started = Clock::now();
  if (news)
    news(json::object{{"status", "Running " + command.name},
                      {"step", json::object{{"id", step}, {"kind", "run"}, {"text", command.name}}}});

  CommandProgress progress{started, news, step};
  ShellRun run;
  run.line = command.run;
  run.folder = folder;
  run.on_line = progress_handler(progress);
  run.limit = limits.run_limit;
  run.stops = {turn->stop, call_stop};
  auto running = run_shell(std::move(run));
  ShellOutcome outcome = co_await std::move(running);

  if (outcome.how == ShellOutcome::How::failed) co_return run_failed(news, step, command.name, outcome.error);
  if (outcome.how == ShellOutcome::How::timed_out)
    co_return run_failed(news, step, command.name, timed_out_text);
  if (outcome.how == ShellOutcome::How::stopped)
    co_return run_failed(news, step, command.name,
                         outcome.stop_index == 0 ? "The user stopped it" : "It was stopped");
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
  std::string text = outcome.exit_code == 0
                         ? command.name
                         : command.name + ": it ended with error " + std::to_string(outcome.exit_code);
  finish_run_step(news, step, text, last_lines(outcome.output));
  co_return ToolResult{false, command_report(outcome.exit_code, seconds, outcome.output)};
}

}  // namespace

void append_command_output(std::string& output, CommandProgress& progress, std::string_view line) {
  append_capped_line(output, line);
  auto now = Clock::now();
  if (now - progress.last <= progress_every) return;
  progress.last = now;
  if (progress.news)
    progress.news(json::object{{"step", json::object{{"id", progress.step}, {"out", last_lines(output)}}}});
}

std::string last_lines(std::string_view text) {
  std::string_view rest = text;
  // Trailing white space, Unicode's included, goes first.
  while (!rest.empty()) {
    std::size_t start = rest.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(rest[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    if (!is_white_space(next_char(rest, i))) break;
    rest = rest.substr(0, start);
  }
  if (rest.empty()) return {};
  std::vector<std::string_view> lines;
  for (std::size_t end = rest.size(); lines.size() < shown_lines;) {
    std::size_t nl = end == 0 ? std::string_view::npos : rest.rfind('\n', end - 1);
    std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = rest.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  std::string out;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!out.empty() || it != lines.rbegin()) out += '\n';
    out += *it;
  }
  return out;
}

void send_run_card(const engines::NewsFn& news, std::string_view id, std::string_view name,
                   std::string_view saved_yes, std::string_view state, json::value diff,
                   const std::optional<std::string>& who) {
  if (!news) return;
  news(json::object{{"change", json::object{{"id", std::string(id)},
                                            {"file", std::string(name)},
                                            {"act", "run"},
                                            {"state", std::string(state)},
                                            {"again", !saved_yes.empty()},
                                            {"diff", std::move(diff)},
                                            {"who", who ? json::value(*who) : json::value(nullptr)}}}});
}

std::string command_report(int exit_code, std::int64_t seconds, std::string_view output) {
  const bool cut = char_count(output) > report_chars;
  std::string report = "Exit code " + std::to_string(exit_code) + ", after " + std::to_string(seconds) +
                       " seconds." + (cut ? " Only the end of the output:" : "") + "\n";
  if (trim_white_space(output).empty()) return report + "(no output)";
  return report + (cut ? last_chars(output, report_chars) : std::string(output));
}

asio::awaitable<ToolResult> run_command(std::string name, hub::DoorRef door, hub::TurnRef turn,
                                        hub::ToolStateRef tools, StopRef call_stop, CommandLimits limits) {
  const std::filesystem::path folder = door->work_folder;

  FolderTurn folder_turn(tools->file_turns.take("", folder));
  auto taking = folder_turn.take(turn->stop, call_stop);
  bool our_turn = co_await std::move(taking);
  if (!our_turn) co_return ToolResult{false, stopped_text};

  std::shared_ptr<rules::CommandStore> store = tools->commands;
  if (!store) co_return tool_error_text(rules::no_such_command_text);
  auto first_look = on_blocking_pool<Looked>(*tools, look_up_command(store, folder, name),
                                             Looked{fail(rules::no_such_command_text), {}});
  Looked found = co_await std::move(first_look);
  if (!found.command) co_return tool_error_text(found.command.error());
  const rules::CommandEntry command = *found.command;

  if (found.fingerprint != command.ok) {
    auto asking = ask_to_run(command, found.fingerprint, folder, turn, tools, call_stop);
    std::optional<ToolResult> refused = co_await std::move(asking);
    if (refused) co_return std::move(*refused);
  }

  if (is_stopped(*turn, call_stop)) co_return ToolResult{false, stopped_text};

  auto running = run_allowed(command, folder, turn, tools, call_stop, limits);
  co_return co_await std::move(running);
}

}  // namespace corvella::tools
