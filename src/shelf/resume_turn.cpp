#include "shelf/resume_turn.h"

#include "util/asio_frames.h"

#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/app_state.h"
#include "core/chat_text.h"
#include "core/limits.h"
#include "core/off_workers.h"
#include "engines/agents.h"
#include "engines/claude_chat.h"
#include "projects/projects.h"
#include "shelf/sessions.h"
#include "tools/backups.h"
#include "util/text.h"

namespace corvella::engines {

namespace fs = std::filesystem;
using shelf::Original;

namespace {

constexpr const char* other_pane_text = "Answering in another Corvella chat, waiting";
constexpr const char* thinking_text = "Thinking";

// A lock with one holder that tasks wait for in turn. A waiter that gives up leaves the queue; one
// that was handed the lock as it gave up passes it on.
class ChatTurnLock {
 public:
  bool try_take() {
    std::lock_guard hold(lock_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  OneShotRef<bool> queue() {
    auto ticket = make_one_shot<bool>();
    std::lock_guard hold(lock_);
    if (!held_) {
      held_ = true;
      ticket->set(true);
    } else {
      waiting_.push_back(ticket);
    }
    return ticket;
  }
  // True when the ticket left the queue; false when it had been handed the lock already.
  bool leave(const OneShotRef<bool>& ticket) {
    std::lock_guard hold(lock_);
    auto it = std::ranges::find(waiting_, ticket);
    if (it == waiting_.end()) return false;
    waiting_.erase(it);
    return true;
  }
  void release() {
    OneShotRef<bool> next;
    {
      std::lock_guard hold(lock_);
      if (waiting_.empty()) {
        held_ = false;
        return;
      }
      next = waiting_.front();
      waiting_.pop_front();
    }
    next->set(true);
  }

 private:
  std::mutex lock_;
  bool held_ = false;
  std::deque<OneShotRef<bool>> waiting_;
};

std::shared_ptr<ChatTurnLock> turn_lock_of(const std::string& session) {
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<ChatTurnLock>, std::less<>> locks;
  std::lock_guard hold(lock);
  auto& slot = locks[session];
  if (!slot) slot = std::make_shared<ChatTurnLock>();
  return slot;
}

struct HeldTurnLock {
  std::shared_ptr<ChatTurnLock> lock;
  HeldTurnLock() = default;
  HeldTurnLock(const HeldTurnLock&) = delete;
  HeldTurnLock& operator=(const HeldTurnLock&) = delete;
  ~HeldTurnLock() {
    if (lock) lock->release();
  }
};

// Releasing it starts the settling of the turn's writes on a thread of its own.
struct WriterGuard {
  Original original;
  std::string pane;
  std::uint64_t turn = 0;
  WriterGuard(Original o, std::string p, std::uint64_t t) : original(std::move(o)), pane(std::move(p)), turn(t) {}
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;
  ~WriterGuard() {
    try {
      std::thread(settle_writes, original, pane, turn).detach();
    } catch (const std::system_error&) {
      // No thread: the registration goes at once, so that nobody waits on it for good.
      shelf::remove_writer(original.session, turn);
    }
  }
};

// The turn's stop as something to wait on beside a timer or a ticket.
class StopWatch {
 public:
  explicit StopWatch(StopRef stop) : stop_(std::move(stop)), fired_(make_one_shot<bool>()) {
    id_ = stop_->on_stop([f = fired_] { f->set(true); });
  }
  ~StopWatch() { stop_->forget(id_); }
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;
  bool stopped() const { return stop_->signalled(); }
  // Sleeps, or less when the stop comes; true when stopped.
  asio::awaitable<bool> sleep(std::chrono::milliseconds d) {
    auto waiting = first_ready({fired_}, d);
    co_await std::move(waiting);
    co_return stopped();
  }
  // Waits for the ticket or the stop; true when the ticket came.
  asio::awaitable<bool> wait(OneShotRef<bool> ticket) {
    auto waiting = first_ready({ticket, fired_});
    auto which = co_await std::move(waiting);
    co_return which && *which == 0;
  }
  const StopRef& stop() const { return stop_; }

 private:
  StopRef stop_;
  OneShotRef<bool> fired_;
  std::uint64_t id_ = 0;
};

struct Stamp {
  std::uintmax_t size = 0;
  fs::file_time_type modified;
  bool operator==(const Stamp&) const = default;
};

std::optional<Stamp> stamp_of(const fs::path& file) {
  std::error_code size_ec;
  std::error_code time_ec;
  auto size = fs::file_size(file, size_ec);
  auto modified = fs::last_write_time(file, time_ec);
  if (size_ec || time_ec) return std::nullopt;
  return Stamp{size, modified};
}

bool is_own_stamp(const fs::path& file, const Stamp& now, const std::string* pane) {
  auto own = shelf::own_write_of(file);
  return own && own->size == now.size && own->modified == now.modified && (!pane || own->pane == *pane);
}

std::string app_name(const Original& o) { return o.app == "codex" ? "ChatGPT" : "Claude"; }

// Why the chat is not free now, or nothing. Blocking: one metadata read and, for Claude, one record.
std::optional<std::string> busy_reason(const Original& o, const std::string& pane) {
  if (auto writer = shelf::writer_of(o.session)) {
    if (writer->pane != pane) return other_pane_text;
  } else if (auto now = stamp_of(o.file); now && !is_own_stamp(o.file, *now, nullptr)) {
    auto age = fs::file_time_type::clock::now() - now->modified;
    if (age >= fs::file_time_type::duration::zero() && age < resume_times().quiet)
      return "Answering in " + app_name(o) + ", waiting";
  }
  if (!o.desk) return std::nullopt;
  auto s = shelf::read_session_file(*o.desk);
  if (!s || !s->latest_user_frame_at || !s->last_turn_edge_at || *s->latest_user_frame_at <= *s->last_turn_edge_at)
    return std::nullopt;
  auto sent = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(std::max<std::int64_t>(0, shelf::whole_ms(s->latest_user_frame_at))));
  auto age = std::chrono::system_clock::now() - sent;
  if (age >= std::chrono::system_clock::duration::zero() && age < resume_times().app_busy)
    return "Answering in " + app_name(o) + ", waiting";
  return std::nullopt;
}

ResumeOutcome failure_outcome(bool said, std::string_view text) {
  auto reason = resume_failure_reason(text, said);
  if (reason.pass_on) return {ResumeOutcome::failed, std::string(text)};
  return {ResumeOutcome::not_live, std::move(reason.text)};
}

// What `--resume` may be given: the session id when it is a UUID written out plainly, else its
// checked lower-case form, so that nothing else ever reaches the program's arguments.
std::optional<std::string> resume_argument(const std::string& session) {
  auto checked = uuid_form(session);
  if (!checked) return std::nullopt;
  if (session.size() == 36 && session.find_first_not_of("0123456789abcdefABCDEF-") == std::string::npos) return session;
  return checked;
}

struct ForgetOnStop {
  StopRef stop;
  std::uint64_t id = 0;
  ForgetOnStop(StopRef s, std::function<void()> f) : stop(std::move(s)), id(stop->on_stop(std::move(f))) {}
  ForgetOnStop(const ForgetOnStop&) = delete;
  ForgetOnStop& operator=(const ForgetOnStop&) = delete;
  ~ForgetOnStop() { stop->forget(id); }
};

// The caller's frame holds the turn, the original and the stop watch for as long as this runs.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
asio::awaitable<ResumeOutcome> claude_way(std::shared_ptr<App> app, const TurnRequest& turn, const Original& o,
                                          TurnMessage message, NewsFn news, std::shared_ptr<std::atomic<bool>> said,
                                          StopWatch& stop) {
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
  auto session = resume_argument(o.session);
  if (!session) co_return ResumeOutcome{ResumeOutcome::not_live, "its session id is not valid"};
  // A stop ends the pane's process, or its start, wherever the turn is.
  std::string pane = turn.pane;
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  ForgetOnStop dropping(stop.stop(), [weak = std::weak_ptr<App>(app), pane] {
    if (auto a = weak.lock()) drop_pane_sessions(*a, pane, "claude");
  });

  auto preparing = claude_chat_turn(app, pane, turn.pick, turn.folder, turn.sign_in, session, false);
  auto process = co_await std::move(preparing);
  if (stop.stopped()) co_return ResumeOutcome{ResumeOutcome::failed, stopped_text};
  if (!process) co_return failure_outcome(*said, process.error());
  message.text = projects::changed_notes_prompt(pane, std::move(message.text));
  auto sending = send_claude_message(news, *process, std::move(message));
  auto sent = co_await std::move(sending);
  if (sent) {
    (*process)->seen = turn.messages.size() + 1;
    co_return ResumeOutcome{};
  }
  drop_pane_sessions(*app, pane, "claude");
  if (stop.stopped()) co_return ResumeOutcome{ResumeOutcome::failed, stopped_text};
  if ((*process)->closed || !claude_process_running(**process)) co_return failure_outcome(*said, sent.error());
  co_return ResumeOutcome{ResumeOutcome::failed, sent.error()};
}

// Keeps the session, and with it its connection, a moment after the turn, for what the program still
// sends about it.
asio::awaitable<void> keep_a_moment(SessionRef s) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(700));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  s.reset();
}

// The caller's frame holds the turn, the original and the stop watch for as long as this runs.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
asio::awaitable<ResumeOutcome> codex_way(std::shared_ptr<App> app, const TurnRequest& turn, const Original& o,
                                         TurnMessage message, NewsFn news, std::shared_ptr<std::atomic<bool>> said,
                                         StopWatch& stop) {
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
  // The app-server gets the thread id in its one checked form only.
  auto thread = uuid_form(o.session);
  if (!thread) co_return ResumeOutcome{ResumeOutcome::not_live, "its thread id is not valid"};
  const auto began = std::chrono::steady_clock::now();
  bool noticed = false;
  SessionRef s;
  for (;;) {
    auto opening = resume_agent_session(app, turn.pane, turn.folder, *thread);
    auto opened = co_await std::move(opening);
    if (stop.stopped()) co_return ResumeOutcome{ResumeOutcome::failed, stopped_text};
    if (opened) {
      s = *opened;
      break;
    }
    drop_pane_sessions(*app, turn.pane, "codex");
    const std::string& text = opened.error();
    if (text.find("active writer") == std::string::npos) co_return failure_outcome(*said, text);
    auto waited = std::chrono::steady_clock::now() - began;
    if (waited > resume_times().writer_limit) co_return ResumeOutcome{ResumeOutcome::not_live, "it is open in the ChatGPT app"};
    if (!noticed && waited > resume_times().writer_notice) {
      noticed = true;
      send(turn.news, json::object{{"status", "Open in ChatGPT, waiting"}});
    }
    auto sleeping = stop.sleep(resume_times().writer_retry);
    if (co_await std::move(sleeping)) co_return ResumeOutcome{ResumeOutcome::failed, stopped_text};
  }

  message.text = projects::changed_notes_prompt(turn.pane, std::move(message.text));
  AgentTurn t{turn.pick, std::move(message), std::move(news), std::nullopt, {}, stop.stop()};
  Result<> outcome;
  {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    ForgetOnStop ending(stop.stop(), [weak = std::weak_ptr<AgentSession>(s)] {
      if (auto session = weak.lock()) finish_rpc_turn(*session, stopped_text);
    });
    auto running = agent_turn(s, std::move(t));
    outcome = co_await std::move(running);
  }

  drop_pane_sessions(*app, turn.pane, "codex");
  if (auto state = s->door_state.lock(); state && s->door) hub::close_tool_door(*state, *s->door);
  asio::co_spawn(co_await asio::this_coro::executor, keep_a_moment(s), asio::detached);
  if (stop.stopped()) co_return ResumeOutcome{ResumeOutcome::failed, stopped_text};
  if (outcome) co_return ResumeOutcome{};
  co_return failure_outcome(*said, outcome.error());
}

}  // namespace

ResumeTimes& resume_times() {
  // Never destroyed: a settling thread may still look at it while the program ends.
  static auto* times = new ResumeTimes();
  return *times;
}

TurnMessage resumed_text(const std::vector<Message>& messages) {
  auto from = messages.end();
  while (from != messages.begin() && std::prev(from)->role == "user") --from;
  if (from == messages.end() && !messages.empty()) from = std::prev(messages.end());
  return api::chat_as_text(std::vector<Message>(from, messages.end()));
}

NewsFn note_answered(std::shared_ptr<std::atomic<bool>> said, NewsFn news) {
  return [said = std::move(said), news = std::move(news)](const json::value& item) {
    if (item.is_object()) {
      const auto& o = item.get_object();
      if (o.contains("text") || o.contains("step") || o.contains("change") || o.contains("tokens")) said->store(true);
    }
    send(news, item);
  };
}

asio::awaitable<ResumeOutcome> resume_original(std::shared_ptr<App> app, TurnRequest turn, Original o, StopRef stop) {
  StopWatch watch(stop);
  const ResumeOutcome stopped{ResumeOutcome::failed, stopped_text};
  if (watch.stopped()) co_return stopped;

  // The chat's turn lock, held until the outcome is known (released after the writer guard).
  HeldTurnLock held;
  auto lock = turn_lock_of(o.session);
  if (!lock->try_take()) {
    send(turn.news, json::object{{"status", other_pane_text}});
    auto ticket = lock->queue();
    auto waiting = watch.wait(ticket);
    if (!co_await std::move(waiting)) {
      if (!lock->leave(ticket)) lock->release();
      co_return stopped;
    }
    send(turn.news, json::object{{"status", thinking_text}});
  }
  held.lock = lock;

  // Until nobody else writes the chat.
  std::string shown;
  for (;;) {
    auto looking = off_the_workers(app->runtime, [&] { return busy_reason(o, turn.pane); });
    auto busy = co_await std::move(looking);
    if (!busy) break;
    if (*busy != shown) {
      shown = *busy;
      send(turn.news, json::object{{"status", shown}});
    }
    auto sleeping = watch.sleep(resume_times().poll);
    if (co_await std::move(sleeping)) co_return stopped;
  }
  if (!shown.empty()) send(turn.news, json::object{{"status", thinking_text}});

  // The chat as it was, once, before our first message lands in it.
  if (!app->store) co_return ResumeOutcome{ResumeOutcome::failed, "The backup folder could not be made"};
  tools::ChatFiles files{o.app, o.session, o.file, o.desk};
  auto backing_up = off_the_workers(app->runtime, [&]() -> Result<> {
    try {
      return tools::back_up_chat_files(app->store->folder, files);
    } catch (const std::exception& e) {
      return fail(std::string("The backup stopped on a fault: ") + e.what());
    }
  });
  auto backed_up = co_await std::move(backing_up);
  if (!backed_up) co_return ResumeOutcome{ResumeOutcome::failed, backed_up.error()};
  if (watch.stopped()) co_return stopped;

  // A file changed since this pane's last turn is read afresh by a new agent.
  auto writer = shelf::writer_of(o.session);
  if (!writer || writer->pane != turn.pane) {
    auto now = stamp_of(o.file);
    if (!now || !is_own_stamp(o.file, *now, &turn.pane)) drop_pane_sessions(*app, turn.pane, turn.pick.kind);
  }

  // The writer, from here to the end however it comes.
  WriterGuard guard(o, turn.pane, shelf::register_writer(o.session, turn.pane));

  TurnMessage message = resumed_text(turn.messages);
  auto said = std::make_shared<std::atomic<bool>>(false);
  NewsFn news = note_answered(said, turn.news);

  if (turn.pick.kind == "claude") {
    auto answering = claude_way(app, turn, o, std::move(message), std::move(news), said, watch);
    co_return co_await std::move(answering);
  }
  auto answering = codex_way(app, turn, o, std::move(message), std::move(news), said, watch);
  co_return co_await std::move(answering);
}

void settle_writes(const Original& o, const std::string& pane, std::uint64_t turn) {
  auto last = stamp_of(o.file);
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(resume_times().settle_step);
    auto now = stamp_of(o.file);
    const bool settled = now && last && *now == *last;
    const bool gone = !now && !last;
    last = now;
    if (settled || gone) break;
    if (!shelf::is_active_writer(turn, o.session)) return;
  }
  if (!shelf::is_active_writer(turn, o.session)) return;
  if (last) shelf::note_own_write(o.file, shelf::OwnWrite{pane, last->size, last->modified});
  shelf::remove_writer(o.session, turn);
}

}  // namespace corvella::engines
