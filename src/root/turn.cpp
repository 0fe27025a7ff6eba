#include "core/turn.h"

#include "api/gemini_turn.h"
#include "api/plain_answer.h"
#include "core/app_state.h"
#include "core/chat_text.h"
#include "core/commands.h"
#include "engines/agents.h"
#include "engines/claude_chat.h"
#include "engines/picture_turn.h"
#include "local/local_turn.h"
#include "projects/projects.h"
#include "shelf/resume_turn.h"
#include "tools/pane_tools.h"
#include "util/asio_frames.h"

namespace corvella::engines {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kept_pictures = 4;
// How long a stopped engine may take to end by itself before it is left behind.
constexpr std::chrono::milliseconds stop_grace{50};

std::vector<std::string> last_pictures(const std::vector<Message>& messages) {
  std::vector<std::string> paths;
  for (const auto& m : messages)
    for (const auto* list : {&m.files, &m.made})
      for (const auto& f : *list)
        if (f.image && f.path) paths.push_back(*f.path);
  if (paths.size() > kept_pictures) paths.erase(paths.begin(), paths.end() - kept_pictures);
  return paths;
}

asio::awaitable<Result<>> claude_turn(std::shared_ptr<App> app, TurnRequest turn, StopRef stop) {
  if (stop->signalled()) co_return fail(stopped_text);
  // A stop ends the pane's process, or its start, at once, whichever moment of the turn it meets.
  std::string pane = turn.pane;
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  auto listening = stop->on_stop([weak = std::weak_ptr<App>(app), pane] {
    if (auto a = weak.lock()) drop_pane_sessions(*a, pane, "claude");
  });
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a struct, not a coroutine
  struct Forget {
    StopRef stop;
    std::uint64_t id;
    ~Forget() { stop->forget(id); }
  } forget{stop, listening};

  auto preparing = claude_chat_turn(app, pane, turn.pick, turn.folder, turn.sign_in, std::nullopt, false);
  auto process = co_await std::move(preparing);
  if (!process) co_return fail(process.error());
  if (stop->signalled()) {
    // The stop came while the process was looked up: it may have found none to end.
    drop_pane_sessions(*app, pane, "claude");
    co_return fail(stopped_text);
  }
  TurnMessage message = unseen_message(turn.messages, (*process)->seen);
  message.text = projects::changed_notes_prompt(pane, std::move(message.text));
  auto sending = send_claude_message(turn.news, *process, std::move(message));
  auto outcome = co_await std::move(sending);
  if (outcome) (*process)->seen = turn.messages.size() + 1;
  co_return outcome;
}

// The copy is recorded before the page hears of it, so a resume_link sent on that news finds the copy.
void tell_copy(const TurnRequest& turn, std::string why) {
  json::value told = shelf::resume_link_answer(why);
  shelf::make_link_copy(turn.pane, std::move(why));
  send(turn.news, json::object{{"original", std::move(told)}});
}

// The engine of the pick's kind.
asio::awaitable<Result<>> run_engine(std::shared_ptr<App> app, TurnRequest turn, StopRef stop) {
  const std::string kind = turn.pick.kind;
  // A pane linked live to another app's chat writes into that chat while it stays with that app.
  if (auto link = shelf::pane_link(turn.pane)) {
    if (const auto* live = std::get_if<shelf::Original>(&link->outcome)) {
      if (live->app != kind) {
        tell_copy(turn, std::string("Copy: this chat moved away from ") + (link->kind == "codex" ? "ChatGPT" : "Claude"));
      } else {
        auto resuming = resume_original(app, turn, *live, stop);
        ResumeOutcome resumed = co_await std::move(resuming);
        if (resumed.kind == ResumeOutcome::done) co_return Result<>();
        if (resumed.kind == ResumeOutcome::failed) co_return fail(resumed.text);
        tell_copy(turn, shelf::not_live_reason(link->kind, resumed.text));
      }
    }
  }
  if (kind == "claude") {
    auto running = claude_turn(app, std::move(turn), std::move(stop));
    co_return co_await std::move(running);
  }
  if (kind == "gemini" && turn.sign_in && !turn.folder) co_return fail("Gemini on a key needs a folder");
  if (kind == "codex" || (kind == "gemini" && !turn.sign_in)) {
    auto running = agent_engine_turn(std::move(app), std::move(turn), std::move(stop));
    co_return co_await std::move(running);
  }
  if (kind == "local") {
    auto answering = local::local_model_turn(std::move(app), turn.pane, std::move(turn.messages), turn.folder,
                                             turn.pick.model, turn.news, std::move(stop));
    co_return co_await std::move(answering);
  }
  if (kind == "gemini") {
    auto answering = api::gemini_key_turn(std::move(app), turn.pane, std::move(turn.messages), *turn.folder,
                                          turn.pick, *turn.sign_in, turn.news, std::move(stop));
    co_return co_await std::move(answering);
  }
  co_return fail("Pick a model first");
}

// Takes the turn down once: on its way out, or when its frame is destroyed mid-way (the runtime ended
// under it). The pane's tool record holds the turn's news, and with it whatever the news holds, so a
// record left behind would keep all of that alive.
class TurnEnd {
 public:
  TurnEnd(std::shared_ptr<App> app, std::string pane, StopRef stop)
      : app_(std::move(app)), pane_(std::move(pane)), stop_(std::move(stop)) {}
  TurnEnd(const TurnEnd&) = delete;
  TurnEnd& operator=(const TurnEnd&) = delete;
  // Only the records go here, the news with them: whatever waited on the turn is being destroyed with
  // it, and a wake-up now would reach waits that are already gone.
  ~TurnEnd() {
    if (!app_) return;
    if (app_->tools) {
      std::lock_guard hold(app_->tools->panes_lock);
      app_->tools->panes.erase(pane_);
    }
    EngineState& engines = *app_->engines;
    ClaudeRef process;
    {
      std::lock_guard hold(engines.claude_lock);
      if (auto it = engines.claude_processes.find(pane_); it != engines.claude_processes.end()) process = it->second;
    }
    if (process) {
      std::lock_guard hold(process->turn_lock);
      process->turn.reset();
    }
    forget_turn(engines);
  }

  void take_down() {
    if (!app_) return;
    auto app = std::move(app_);
    if (app->tools) tools::forget_pane_tools(*app->tools, pane_);
    forget_turn(*app->engines);
    stop_->signal();  // whatever still waits on the turn's handle ends now
  }

 private:
  void forget_turn(EngineState& engines) {
    {
      std::lock_guard hold(engines.pictures_lock);
      engines.chat_pictures.erase(pane_);
    }
    std::lock_guard hold(engines.turns_lock);
    if (auto it = engines.running_turns.find(pane_); it != engines.running_turns.end() && it->second == stop_)
      engines.running_turns.erase(it);
  }

  std::shared_ptr<App> app_;
  std::string pane_;
  StopRef stop_;
};

// The engine's outcome, a fault included, set in `finished`.
asio::awaitable<void> run_engine_to(std::shared_ptr<App> app, TurnRequest turn, StopRef stop,
                                    OneShotRef<Result<>> finished) {
  Result<> outcome;
  try {
    auto running = run_engine(std::move(app), std::move(turn), std::move(stop));
    outcome = co_await std::move(running);
  } catch (const std::exception& e) {
    outcome = fail(std::string("The engine stopped on a fault: ") + e.what());
  }
  finished->set(std::move(outcome));
}

}  // namespace

asio::awaitable<Result<>> run_engine_turn(std::shared_ptr<App> app, TurnRequest turn) {
  EngineState& engines = *app->engines;
  const std::string pane = turn.pane;
  auto stop = std::make_shared<StopHandle>();
  {
    std::lock_guard hold(engines.turns_lock);
    if (engines.running_turns.contains(pane)) co_return fail("This chat is still answering");
    engines.running_turns.emplace(pane, stop);
  }
  TurnEnd end(app, pane, stop);
  // A picture an agent makes on its own is kept in the pictures folder before the page sees it.
  turn.news = picture_result(app->tools, agent_picture_folders(turn.pick.kind), std::move(turn.news));
  // A stop that came before the turn registered was kept with the question.
  if (question_stopped(engines, pane)) stop->signal();
  if (turn.pick.kind != "local" || turn.folder) {
    tools::set_pane_tool_folder(*app->tools, pane, turn.folder ? *turn.folder : chat_folder(), turn.news);
  }
  {
    std::lock_guard hold(engines.pictures_lock);
    engines.chat_pictures.insert_or_assign(pane, last_pictures(turn.messages));
  }

  // The engine runs on its own; the turn waits for it or for a stop, whichever comes first.
  auto finished = make_one_shot<Result<>>();
  auto stopped = make_one_shot<bool>();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  auto listening = stop->on_stop([stopped] { stopped->set(true); });
  std::string kind = turn.pick.kind;
  asio::co_spawn(app->runtime->io(), run_engine_to(app, std::move(turn), stop, finished), asio::detached);
  auto racing = first_ready({finished, stopped});
  co_await std::move(racing);
  Result<> outcome;
  if (auto done = finished->peek()) {
    outcome = *done;
  } else {
    auto grace = OneShot<Result<>>::wait(finished, stop_grace);
    auto late = co_await std::move(grace);
    outcome = late ? *late : Result<>(fail(stopped_text));
  }
  stop->forget(listening);
  // A stop asked for at any time before the turn is taken down makes it a stopped turn.
  bool stop_asked = stop->signalled();

  end.take_down();
  if (!outcome) drop_pane_sessions(*app, pane, kind);
  if (stop_asked) co_return fail(stopped_text);
  co_return outcome;
}

asio::awaitable<Result<>> api_key_answer(std::shared_ptr<App> app, TurnRequest turn) {
  auto answering = api::plain_key_answer(std::move(app), std::move(turn));
  co_return co_await std::move(answering);
}

}  // namespace corvella::engines
