/*
 * Decides whether a pane may go on in another app's own chat, and keeps what the turns writing
 * into such chats need to know of each other. A request is answered from the link table if it can
 * be; otherwise a check chosen by chat id and kind gives an original or a reason, the reason is
 * worded for the page, and the outcome is stored for the pane. The writer table says which turn
 * holds a session, and the own-write table how a file looked once that turn's writes had settled.
 * A turn registers first, then notes its write, then removes itself.
 */
#include "shelf/resume_link.h"

#include "util/asio_frames.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <system_error>

#include "core/app_state.h"
#include "core/app_state.h"
#include "core/off_workers.h"
#include "engines/agents.h"
#include "engines/bounded.h"
#include "engines/claude_chat.h"
#include "engines/question.h"
#include "shelf/claude_link.h"
#include "shelf/mac_cache.h"
#include "shelf/macs.h"
#include "shelf/open_chat.h"
#include "util/text.h"

namespace corvella::shelf {

namespace fs = std::filesystem;

namespace {

struct Links {
  std::mutex lock;
  std::map<std::string, ResumeLink, std::less<>> by_pane;
};
Links& links() {
  // Never destroyed: a settling thread may still look at it while the program ends.
  static auto* table = new Links();
  return *table;
}

struct Writers {
  std::mutex lock;
  std::map<std::string, Writer, std::less<>> by_session;
  // Atomic because register_writer raises it before taking the lock.
  std::atomic<std::uint64_t> counter{0};
};
Writers& writers() {
  // Never destroyed: a settling thread may still look at it while the program ends.
  static auto* table = new Writers();
  return *table;
}

struct OwnWrites {
  std::mutex lock;
  std::map<fs::path, OwnWrite> by_file;  // fs::path orders by components
};
OwnWrites& own_writes() {
  // Never destroyed: a settling thread may still look at it while the program ends.
  static auto* table = new OwnWrites();
  return *table;
}

std::string company_of(std::string_view kind) { return kind == "codex" ? "ChatGPT" : "Claude"; }

// The text of a blocking check that ended on a fault instead of an answer.
std::string fault_text(const char* what) { return std::string("the check stopped on a fault: ") + what; }

// Turns an exception into a reason, so a failing check still ends as a stored "Copy" outcome
// instead of leaving resume_link without an answer.
Found claude_check_guarded(const std::string& id) {
  try {
    return check_claude_link(id);
  } catch (const std::exception& e) {
    return fault_text(e.what());
  }
}

// A Mac that is no longer in the list is called "the Mac". The leading "on " matters:
// not_live_reason recognises it and leaves out the "could not be continued" wording.
std::string mac_reason(std::string_view mac_id) {
  std::string name = "the Mac";
  for (const auto& mac : list_macs()) {
    if (mac.id == mac_id) {
      name = mac.name;
      break;
    }
  }
  return "on " + name;
}

// The app-server's record of the thread; the failure is the reason the page shows.
asio::awaitable<Result<json::value>> read_codex_thread(std::shared_ptr<App> app, std::string thread_id) {
  auto connecting = engines::shelf_agent_connection(app, "codex");
  auto connection = co_await std::move(connecting);
  if (!connection) co_return fail(connection.error());
  // Asks for the thread's record without its turns, since only "ephemeral" and "path" are looked
  // at.
  auto reading = engines::rpc_request(*connection, "thread/read",
                                      json::object{{"threadId", thread_id}, {"includeTurns", false}});
  auto read = co_await std::move(reading);
  if (!read) co_return fail("ChatGPT could not find this chat");
  co_return std::move(*read);
}

}  // namespace

json::value resume_link_answer(const LinkOutcome& outcome) {
  if (const auto* live = std::get_if<Original>(&outcome)) return json::object{{"live", true}, {"app", live->app}};
  return json::object{{"live", false}, {"why", std::get<std::string>(outcome)}};
}

// Reasons starting with "Gemini" or "on " stand alone: "on Studio" gives "Copy: on Studio". Others
// are wrapped: "codex" with "its file is not on this computer" gives "Copy: ChatGPT could not be
// continued (its file is not on this computer).".
std::string not_live_reason(std::string_view kind, std::string_view reason) {
  if (reason.starts_with("Gemini") || reason.starts_with("on ")) return "Copy: " + std::string(reason);
  return "Copy: " + company_of(kind) + " could not be continued (" + std::string(reason) + ").";
}

asio::awaitable<Found> codex_thread_file(std::shared_ptr<App> app, std::string id) {
  auto thread_id = uuid_form(id);
  if (!thread_id) co_return std::string("ChatGPT has no chat with that id");
  // The bound covers connecting as well as reading, so a silent app-server ends in codex_late_text
  // instead of holding up the send.
  auto reading = engines::within<Result<json::value>>(read_codex_thread(std::move(app), *thread_id),
                                                      codex_answer_bound(), fail(codex_late_text), true);
  auto read = co_await std::move(reading);
  if (!read) co_return read.error();
  const json::value* thread = member(*read, "thread");
  if (thread) {
    const json::value* ephemeral = member(*thread, "ephemeral");
    if (ephemeral && ephemeral->is_bool() && ephemeral->as_bool()) co_return std::string("this ChatGPT chat is not kept on disk");
  }
  const json::value* path = thread ? member(*thread, "path") : nullptr;
  if (path && path->is_string()) {
    fs::path file(std::string(path->as_string()));
    std::error_code ec;
    // symlink_status does not follow links, so a path that is itself a symbolic link is refused,
    // as is a directory. With the error code a missing file doesn't throw but falls through to the
    // reason below.
    if (fs::symlink_status(file, ec).type() == fs::file_type::regular)
      co_return Original{"codex", *thread_id, file, std::nullopt, std::nullopt};
  }
  co_return std::string("its file is not on this computer");
}

asio::awaitable<json::value> resume_link(std::shared_ptr<App> app, std::string pane, std::string kind, std::string id) {
  {
    // The lock ends with this block, before any co_await: a coroutine may resume on another
    // thread, and a std::mutex must be unlocked by the thread that locked it.
    std::lock_guard hold(links().lock);
    // Kind and id must both match, so a pane that has moved to another chat is checked again.
    // Refusals are reused just like live links.
    if (auto it = links().by_pane.find(pane); it != links().by_pane.end() && it->second.kind == kind && it->second.id == id)
      co_return resume_link_answer(it->second.outcome);
  }
  Found found = std::string();
  // Tested before the kind, so a chat on a Mac never reaches the local checks, whatever kind came
  // with it.
  if (auto mac = split_mac_chat_id(id)) {
    found = mac_reason(mac->first);
  } else if (kind == "codex") {
    auto checking = codex_thread_file(app, id);
    found = co_await std::move(checking);
  } else if (kind == "claude") {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    auto checking = engines::off_the_workers(app->runtime, [id] { return claude_check_guarded(id); });
    found = co_await std::move(checking);
  } else if (kind == "gemini") {
    found = std::string("Gemini chats can't be continued from here");
  } else {
    found = std::string("there is no such app");
  }
  LinkOutcome outcome = std::move(found);
  if (auto* reason = std::get_if<std::string>(&outcome)) *reason = not_live_reason(kind, *reason);
  // Built before the outcome is moved into the table.
  json::value answer = resume_link_answer(outcome);
  {
    std::lock_guard hold(links().lock);
    links().by_pane.insert_or_assign(pane, ResumeLink{std::move(kind), std::move(id), std::move(outcome)});
  }
  co_return answer;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> resume_link_command(Context& ctx) {
  auto linking = resume_link(ctx.state<App>(), ctx.text("pane"), ctx.text("kind"), ctx.text("id"));
  co_return co_await std::move(linking);
}

std::optional<ResumeLink> pane_link(std::string_view pane) {
  std::lock_guard hold(links().lock);
  auto it = links().by_pane.find(pane);
  if (it == links().by_pane.end()) return std::nullopt;
  return it->second;
}

// The text is stored as given, without passing through not_live_reason, so it must already be
// worded for the page. Later asks for the same chat get it without a new check.
void make_link_copy(std::string_view pane, std::string why) {
  std::lock_guard hold(links().lock);
  if (auto it = links().by_pane.find(pane); it != links().by_pane.end()) it->second.outcome = std::move(why);
}

void forget_pane(App& app, std::string_view pane) {
  engines::stop_pane(app, pane);
  {
    // Held for the erase only; the calls into the engines before and after run without it.
    std::lock_guard hold(links().lock);
    if (auto it = links().by_pane.find(pane); it != links().by_pane.end()) links().by_pane.erase(it);
  }
  for (const char* kind : {"claude", "codex", "gemini"}) engines::drop_pane_sessions(app, pane, kind);
}

void forget_all_links() {
  std::lock_guard hold(links().lock);
  links().by_pane.clear();
}

// A newer turn replaces the session's entry, which makes the older token inactive. Tokens are only
// compared for equality, so their order in the table doesn't matter.
std::uint64_t register_writer(const std::string& session, const std::string& pane) {
  auto& w = writers();
  std::uint64_t turn = ++w.counter;
  std::lock_guard hold(w.lock);
  w.by_session.insert_or_assign(session, Writer{pane, turn});
  return turn;
}

std::optional<Writer> writer_of(std::string_view session) {
  auto& w = writers();
  std::lock_guard hold(w.lock);
  auto it = w.by_session.find(session);
  if (it == w.by_session.end()) return std::nullopt;
  return it->second;
}

// Also false when the session has no entry. settle_writes uses this to give up once a later turn
// has taken over.
bool is_active_writer(std::uint64_t token, std::string_view session) {
  auto writer = writer_of(session);
  return writer && writer->turn == token;
}

// Token check and erase share one lock, so no new registration can slip in between. If turn 4 has
// replaced turn 3, removing with token 3 leaves turn 4's entry alone.
void remove_writer(std::string_view session, std::uint64_t token) {
  auto& w = writers();
  std::lock_guard hold(w.lock);
  if (auto it = w.by_session.find(session); it != w.by_session.end() && it->second.turn == token) w.by_session.erase(it);
}

std::optional<OwnWrite> own_write_of(const fs::path& file) {
  auto& t = own_writes();
  std::lock_guard hold(t.lock);
  auto it = t.by_file.find(file);
  if (it == t.by_file.end()) return std::nullopt;
  return it->second;
}

// Called while the turn is still registered. Were the writer removed first, busy_reason could meet
// the fresh change without an owner and take it for the other app answering.
void note_own_write(const fs::path& file, OwnWrite write) {
  auto& t = own_writes();
  std::lock_guard hold(t.lock);
  t.by_file.insert_or_assign(file, std::move(write));
}

}  // namespace corvella::shelf
