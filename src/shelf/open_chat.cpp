#include "shelf/open_chat.h"

#include "util/asio_frames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/app_state.h"
#include "engines/bounded.h"
#include "engines/claude_process.h"
#include "shelf/long_texts.h"
#include "shelf/mac_cache.h"
#include "shelf/mac_run.h"
#include "shelf/records.h"
#include "shelf/sessions.h"
#include "tools/pool.h"
#include "util/large_memory.h"
#include "util/text.h"

namespace corvella::shelf {

namespace fs = std::filesystem;

namespace {

// How far back from its end a transcript on this computer is read.
constexpr std::size_t farthest_local_read = 1'024'000'000;
constexpr std::size_t largest_mac_read = 249'999'999;
constexpr std::chrono::seconds mac_limit{90};
constexpr std::size_t mac_head_bytes = 65'536;  // the {model, effort, size} line before the tail

// Closes the transcript however the reading ends.
struct OpenFile {
  int fd = -1;
  explicit OpenFile(const fs::path& p) : fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Bytes [start, start + size) of the file into `out`; false when the file gave fewer or failed.
bool read_at(int fd, char* out, std::size_t size, off_t start) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, start + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

json::object claude_answer(json::object answer, const std::optional<std::string>& model,
                          const std::optional<std::string>& level) {
  answer["model"] = model ? json::value(json::string(*model)) : json::value(nullptr);
  answer["level"] = level ? json::value(json::string(*level)) : json::value(nullptr);
  return answer;
}

tools::BlockingPool blocking_pool(const App& app) {
  if (!app.runtime) return {};
  return [runtime = app.runtime](std::function<void()> work) { asio::post(runtime->blocking(), std::move(work)); };
}

// The texts of a Codex user message's blocks that have one.
std::vector<std::string> codex_user_text_blocks(const json::value& content) {
  std::vector<std::string> out;
  if (!content.is_array()) return out;
  for (const auto& block : content.get_array()) {
    auto type = text_member(block, "type");
    if (type == "text") {
      if (auto text = text_member(block, "text")) out.emplace_back(*text);
    } else if (type == "image" || type == "localImage") {
      out.emplace_back("[Picture]");
    }
  }
  return out;
}

std::string codex_user_text(const json::value& item) {
  const json::value* content = member(item, "content");
  std::string text;
  if (content) {
    auto blocks = codex_user_text_blocks(*content);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (i) text += "\n\n";
      text += blocks[i];
    }
  }
  // What we put before a request for Codex is context; the user's words come after this heading.
  constexpr std::string_view heading = "## My request for Codex:";
  if (auto at = text.find(heading); at != std::string::npos) text.erase(0, at + heading.size());
  return text;
}

json::value turns_page_params(const std::string& thread, const json::value& cursor) {
  json::object p;
  p["threadId"] = thread;
  p["limit"] = 50;
  p["sortDirection"] = "desc";
  p["itemsView"] = "summary";
  p["cursor"] = cursor;
  return p;
}

asio::awaitable<Result<json::value>> read_codex_chat(std::shared_ptr<App> app, std::string id, std::size_t want) {
  auto thread = uuid_form(id);
  if (!thread) co_return fail(chat_gone_text);
  auto connecting = engines::shelf_agent_connection(app, "codex");
  auto c = co_await std::move(connecting);
  if (!c) co_return fail(c.error());
  std::vector<json::value> turns;
  json::value cursor = nullptr;
  // A turn is usually a question and its answer: two messages.
  while (2 * turns.size() <= want) {
    auto asking = engines::rpc_request(*c, "thread/turns/list", turns_page_params(*thread, cursor));
    auto page = co_await std::move(asking);
    if (!page) co_return fail(page.error());
    if (const json::value* data = member(*page, "data"); data && data->is_array())
      for (const auto& t : data->get_array()) turns.push_back(t);
    const json::value* next = member(*page, "nextCursor");
    cursor = next ? *next : json::value(nullptr);
    if (cursor.is_null()) break;
  }
  co_return json::value(last_messages(codex_messages(turns), want, !cursor.is_null()));
}

asio::awaitable<Result<json::value>> read_gemini_chat(std::shared_ptr<App> app, std::string id, std::size_t want) {
  auto session = uuid_form(id);
  if (!session) co_return fail(chat_gone_text);
  auto connecting = engines::shelf_agent_connection(app, "gemini");
  auto c = co_await std::move(connecting);
  if (!c) co_return fail(c.error());
  engines::begin_replay(**c, *session);
  json::object params;
  params["sessionId"] = *session;
  params["cwd"] = engines::chat_folder().string();
  params["mcpServers"] = json::array{};
  auto loading = engines::rpc_request(*c, "session/load", std::move(params));
  auto loaded = co_await std::move(loading);
  auto entries = engines::end_replay(**c, *session);
  if (!loaded) co_return fail(loaded.error());
  co_return json::value(last_messages(replay_messages(entries), want, false));
}

std::function<Result<json::object>()> local_reading(std::string id, std::size_t want) {
  return [id = std::move(id), want] { return read_local_claude_chat(id, want); };
}

std::function<Result<json::object>()> mac_reading(std::string host, std::string session, std::size_t want) {
  return [host = std::move(host), session = std::move(session), want] {
    return read_mac_claude_chat(host, session, want, run_on_mac);
  };
}

}  // namespace

const std::string_view mac_chat_script =
    "D=\"$HOME/Library/Application Support/Claude\"\n"
    "for f in \"$D\"/claude-code-sessions/*/*/\"$1\".json; do [ -f \"$f\" ] && break; done\n"
    "[ -f \"$f\" ] || exit 4\n"
    "c=$(jq -r '.cliSessionId // \"\"' \"$f\")\n"
    "case \"$c\" in \"\"|*[!0-9a-fA-F-]*) exit 5;; esac\n"
    "for p in \"$HOME\"/.claude/projects/*/\"$c.jsonl\"; do [ -f \"$p\" ] && break; done\n"
    "[ -f \"$p\" ] || exit 4\n"
    "n=$(wc -c < \"$p\" | tr -d ' ')\n"
    "jq -c --argjson n \"$n\" '{model,effort,size:$n}' \"$f\"\n"
    "tail -c \"$2\" \"$p\"\n";

std::chrono::milliseconds& codex_answer_bound() {
  static std::chrono::milliseconds bound{30'000};
  return bound;
}

std::size_t effective_want(std::uint64_t want) {
  if (want == 0) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(want, most_wanted));
}

Result<json::object> read_transcript_tail(const fs::path& file, std::size_t want, std::size_t chunk,
                                          TailReading* reading) {
  OpenFile in(file);
  struct stat st {};
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(chat_gone_text);
  chunk = std::max<std::size_t>(chunk, 1);
  const auto size = static_cast<std::size_t>(st.st_size);
  const std::size_t reach = size > farthest_local_read ? size - farthest_local_read : 0;
  // The buffer is filled from its end towards its start. Its last `carry` bytes are the start of what
  // has been read, up to its first line feed: the end of a line whose beginning is still unread. The
  // next read fills the room right before them, so a line across reads is whole without reading it
  // again, and the buffer grows only for a line longer than itself.
  std::size_t capacity = std::min(chunk, size - reach);
  auto buffer = large_buffer(capacity);
  std::size_t carry = 0;
  std::vector<ShelfMessage> kept;
  std::size_t kept_bytes = 0;
  std::size_t pos = size;
  while (pos > reach) {
    if (carry == capacity) {
      // A line longer than the buffer: it grows fourfold, or only as far as the unread part reaches,
      // so that a long last line is copied few times and the room made is little more than the file.
      const std::size_t grown_capacity = carry + std::min(3 * capacity, pos - reach);
      auto grown = large_buffer(grown_capacity);
      std::memcpy(grown.get() + grown_capacity - carry, buffer.get(), carry);
      buffer = std::move(grown);
      capacity = grown_capacity;
    }
    const std::size_t n = std::min(capacity - carry, pos - reach);
    pos -= n;
    char* start = buffer.get() + capacity - carry - n;
    if (!read_at(in.fd, start, n, static_cast<off_t>(pos))) return fail(chat_gone_text);
    std::string_view view(start, n + carry);
    if (reading) {
      ++reading->reads;
      reading->bytes_read += n;
    }
    std::size_t cut_line = 0;
    if (pos > 0) {
      const void* nl = std::memchr(start, '\n', n);
      if (!nl) {
        carry += n;
        continue;
      }
      cut_line = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
    }
    auto found = transcript_messages(view.substr(pos == 0 ? 0 : cut_line + 1), false);
    for (const auto& m : found) kept_bytes += m.text.size();
    join_messages(found, std::move(kept));
    kept = std::move(found);
    if (reading) reading->peak_bytes = std::max(reading->peak_bytes, capacity + kept_bytes);
    // What comes before the first line feed waits at the buffer's end for the chunk before it.
    std::memmove(buffer.get() + capacity - cut_line, start, cut_line);
    carry = cut_line;
    if (kept.size() > want) break;
  }
  if (reading) reading->peak_bytes = std::max(reading->peak_bytes, capacity + kept_bytes);
  return last_messages(kept, want, pos > 0);
}

Result<json::object> read_local_claude_chat(std::string_view id, std::size_t want) {
  auto found = find_session(id);
  if (!found) return fail(found.error());
  auto cli = found->session.cli_session_id ? uuid_form(*found->session.cli_session_id) : std::nullopt;
  if (!cli) return fail(no_messages_text);
  auto transcript = find_transcript(*cli);
  if (!transcript) return fail(chat_gone_text);
  auto answer = read_transcript_tail(*transcript, want);
  if (!answer) return answer;
  return claude_answer(std::move(*answer), found->session.model, found->session.effort);
}

Result<json::object> read_mac_claude_chat(std::string_view host, std::string_view session, std::size_t want,
                                          const MacRunner& run) {
  std::size_t read_size = first_read_size;
  for (;;) {
    auto out = run(host, mac_chat_script, std::string(session) + " " + std::to_string(read_size), mac_limit,
                   read_size + mac_head_bytes);
    if (!out) return fail(out.error());
    const std::size_t nl = out->find('\n');
    if (nl == std::string::npos) return fail(unreadable_chat_text);
    auto head = parse_json(std::string_view(*out).substr(0, nl));
    if (!head) return fail(unreadable_chat_text);
    const json::value* size = member(*head, "size");
    const bool cut = size && ((size->is_int64() && size->get_int64() >= 0 &&
                               static_cast<std::uint64_t>(size->get_int64()) > read_size) ||
                              (size->is_uint64() && size->get_uint64() > read_size));
    auto messages = transcript_messages(std::string_view(*out).substr(nl + 1), cut);
    if (cut && messages.size() <= want && read_size <= largest_mac_read) {
      read_size *= 4;
      continue;
    }
    json::object answer = last_messages(messages, want, cut);
    const json::value* model = member(*head, "model");
    const json::value* effort = member(*head, "effort");
    answer["model"] = model ? *model : json::value(nullptr);
    answer["level"] = effort ? *effort : json::value(nullptr);
    return answer;
  }
}

std::vector<ShelfMessage> codex_messages(const std::vector<json::value>& turns) {
  std::vector<ShelfMessage> out;
  for (auto t = turns.rbegin(); t != turns.rend(); ++t) {
    const json::value* items = member(*t, "items");
    if (!items || !items->is_array()) continue;
    for (const auto& item : items->get_array()) {
      auto type = text_member(item, "type");
      if (type == "agentMessage") add_message(out, false, text_member(item, "text").value_or(""), std::nullopt);
      else if (type == "userMessage") add_message(out, true, codex_user_text(item), std::nullopt);
    }
  }
  return out;
}

std::vector<ShelfMessage> replay_messages(const std::vector<engines::ReplayEntry>& entries) {
  std::vector<ShelfMessage> out;
  for (std::size_t i = 0; i < entries.size();) {
    std::string text;
    std::size_t j = i;
    for (; j < entries.size() && entries[j].first == entries[i].first; ++j) text += entries[j].second;
    add_message(out, entries[i].first == "user", text, std::nullopt);
    i = j;
  }
  return out;
}

asio::awaitable<Result<json::value>> open_chat(std::shared_ptr<App> app, std::string kind, std::string id,
                                               std::uint64_t asked) {
  const std::size_t want = effective_want(asked);
  if (kind == codex_kind) {
    auto reading = engines::within<Result<json::value>>(read_codex_chat(app, std::move(id), want),
                                                        codex_answer_bound(), fail(codex_late_text), true);
    co_return co_await std::move(reading);
  }
  if (kind == claude_kind) {
    std::function<Result<json::object>()> work;
    std::string stopped = "The chat's reading stopped before it ended";
    if (auto mac = split_mac_chat_id(id)) {
      // Only "local_" and the UUID in its one form reach the Mac's command line.
      auto uuid = uuid_form(std::string_view(mac->second).substr(6));
      if (!uuid) co_return fail(chat_gone_text);
      work = mac_reading(mac->first, "local_" + *uuid, want);
      stopped = unreadable_chat_text;
    } else {
      work = local_reading(std::move(id), want);
    }
    auto reading = tools::on_blocking_pool<Result<json::object>>(blocking_pool(*app), std::move(work), fail(stopped));
    auto read = co_await std::move(reading);
    if (!read) co_return fail(read.error());
    co_return json::value(std::move(*read));
  }
  if (kind == gemini_kind) {
    auto reading = read_gemini_chat(app, std::move(id), want);
    co_return co_await std::move(reading);
  }
  co_return fail(no_such_app_text);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> open_chat_command(Context& ctx) {
  auto app = ctx.state<App>();
  auto opening = open_chat(app, ctx.text("kind"), ctx.text("id"), ctx.whole("want"));
  auto opened = co_await std::move(opening);
  if (!opened || !opened->is_object()) co_return opened;
  // Counting a huge text's characters is a walk through all of it.
  auto answer = std::make_shared<json::object>(std::move(opened->get_object()));
  auto cutting = tools::on_blocking_pool<bool>(
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      blocking_pool(*app), [answer] { return cut_long_texts(*answer, long_texts()), true; }, false);
  if (!co_await std::move(cutting)) co_return fail(unreadable_chat_text);
  co_return json::value(std::move(*answer));
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> chat_text_part_command(Context& ctx) {
  auto part = text_part(long_texts(), ctx.text("ref"), ctx.whole("at"), ctx.whole("upto"));
  if (!part) co_return fail(part.error());
  co_return json::value(std::move(*part));
}

}  // namespace corvella::shelf
