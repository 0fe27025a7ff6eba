/*
 * Answers a poll by finding the chat's transcript, reading its size and write time, and judging
 * whether this application accounts for that state. For codex a remembered file is used while it
 * is still there, else codex_thread_file is asked; for claude the session is looked up again on
 * every call, with the remembered file as a hint. Other kinds are refused. The table of files is
 * shared by all calls and updated only once the metadata has been read.
 */
#include "shelf/chat_stamp.h"

#include "util/asio_frames.h"

#include <chrono>
#include <map>
#include <mutex>
#include <system_error>

#include "core/app_state.h"
#include "core/off_workers.h"
#include "shelf/claude_link.h"
#include "shelf/resume_link.h"

namespace corvella::shelf {

namespace fs = std::filesystem;

namespace {

struct StampFiles {
  std::mutex lock;
  std::map<std::string, StampFile, std::less<>> by_chat;  // "kind:id"
};
StampFiles& stamp_files() {
  static StampFiles table;
  return table;
}

// Gives a copy, so the lock is free again before the caller suspends in a co_await.
std::optional<StampFile> cached(const std::string& key) {
  std::lock_guard hold(stamp_files().lock);
  auto it = stamp_files().by_chat.find(key);
  if (it == stamp_files().by_chat.end()) return std::nullopt;
  return it->second;
}

// symlink_status does not follow links, so a remembered path that has become a symbolic link
// counts as gone and is looked up again.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

Result<StampFile> claude_file_guarded(const std::string& id, const std::optional<StampFile>& remembered) {
  try {
    return find_stamp_transcript(id, remembered);
  } catch (const std::exception& e) {
    return fail(std::string("The check stopped on a fault: ") + e.what());
  }
}

}  // namespace

std::int64_t stamp_ms(fs::file_time_type t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::file_clock::to_sys(t).time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

asio::awaitable<Result<json::value>> chat_stamp(std::shared_ptr<App> app, std::string kind, std::string id) {
  const std::string key = kind + ":" + id;
  std::optional<StampFile> known = cached(key);
  StampFile found;
  if (kind == "codex") {
    if (known && is_regular(known->file)) {
      found = *known;
    } else {
      auto asking = codex_thread_file(app, id);
      Found original = co_await std::move(asking);
      if (auto* reason = std::get_if<std::string>(&original)) co_return fail(*reason);
      auto& o = std::get<Original>(original);
      found = StampFile{o.session, o.file};
    }
  } else if (kind == "claude") {
    // The lambda borrows id and known, which live in this coroutine's frame until the co_await
    // below has finished.
    auto finding = engines::off_the_workers(app->runtime, [&id, &known] { return claude_file_guarded(id, known); });
    auto file = co_await std::move(finding);
    if (!file) co_return fail(file.error());
    found = std::move(*file);
  } else {
    co_return fail("This app's chats are copies");
  }

  // Two error codes, because a successful second call would clear the first one's failure.
  std::error_code size_ec, time_ec;
  const auto size = fs::file_size(found.file, size_ec);
  const auto modified = fs::last_write_time(found.file, time_ec);
  if (size_ec || time_ec) co_return fail("its transcript is not on this computer");

  // A resumed turn that is still writing makes the file ours whatever its stamp. Otherwise size
  // and write time must both equal the recorded own write, so a single byte appended by the other
  // app gives false.
  bool mine = writer_of(found.session).has_value();
  if (!mine) {
    auto own = own_write_of(found.file);
    mine = own && own->size == size && own->modified == modified;
  }
  {
    std::lock_guard hold(stamp_files().lock);
    stamp_files().by_chat.insert_or_assign(key, found);
  }
  co_return json::object{{"at", stamp_ms(modified)}, {"size", size}, {"mine", mine}};
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> chat_stamp_command(Context& ctx) {
  auto stamping = chat_stamp(ctx.state<App>(), ctx.text("kind"), ctx.text("id"));
  co_return co_await std::move(stamping);
}

}  // namespace corvella::shelf
