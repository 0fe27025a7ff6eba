/*
 * Picks the conversation out of a transcript's bytes. transcript_messages searches for three signs
 * and parses just the lines that hold one; read_line sorts out whose words they are, and
 * content_text and clean_user_text reduce them to plain text. Both roles end in add_message, which
 * trims texts, drops empty ones and joins an assistant text to an assistant message right before
 * it. join_messages does the same joining where two lists meet, and last_messages cuts out the
 * newest part. The functions hold no state between calls; the message list handed to them is all
 * that carries over.
 */
#include "shelf/transcripts.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <system_error>

#include "shelf/sessions.h"
#include "util/text.h"

namespace corvella::shelf {

namespace fs = std::filesystem;

namespace {

bool is_true(const json::value& line, std::string_view key) { return bool_member(line, key) == true; }

// Only lines with one of these can hold a message; the rest (tool calls, progress, snapshots) are most
// of a transcript and are not parsed at all.
constexpr std::array<std::string_view, 3> message_signs{R"("type":"user")", R"("type":"assistant")",
                                                        R"("queued_command")"};


const json::value* content_of(const json::value& line) {
  const json::value* message = member(line, "message");
  return message ? member(*message, "content") : nullptr;
}

std::optional<std::string> content_text_of(const json::value* content) {
  if (!content) return std::nullopt;
  return content_text(*content);
}

// Removes every piece from `open` up to and including the first `close` after it; a piece whose close
// is missing runs to the end when `to_end`, else the work stops there.
void remove_pieces(std::string& text, std::string_view open, std::string_view close, bool to_end) {
  // After an erase the search goes on from the same place, where the rest of the text now begins.
  // In "a[x]b[/x]c" with "[x]" and "[/x]" the open is at 1 and the close at 5, so 5 + 4 - 1 = 8
  // characters go and "ac" is left.
  for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    const std::size_t end = text.find(close, at + open.size());
    if (end == std::string::npos) {
      if (!to_end) return;
      text.erase(at);
      return;
    }
    text.erase(at, end + close.size() - at);
  }
}

// A line that holds a sign, read into `out`.
void read_line(std::vector<ShelfMessage>& out, std::string_view raw) {
  auto parsed = parse_json(raw);
  if (!parsed || !parsed->is_object()) return;
  const json::value& line = *parsed;
  if (is_true(line, "isSidechain") || is_true(line, "isMeta") || is_true(line, "isCompactSummary")) return;
  auto type = text_member(line, "type");
  if (!type) return;
  if (*type == "assistant") {
    auto text = content_text_of(content_of(line));
    // Compared before trimming: with a trailing space it is the model's own words.
    if (!text || *text == "No response requested.") return;
    const json::value* message = member(line, "message");
    auto model = message ? text_member(*message, "model") : std::nullopt;
    // Moved so that the overload that takes over the storage is chosen. The model counts only if
    // this text starts a message; a joined piece leaves the first one's model in place.
    add_message(out, false, std::move(*text), model ? std::optional<std::string>(*model) : std::nullopt);
  } else if (*type == "user") {
    if (!is_human_origin(member(line, "origin"))) return;
    auto text = content_text_of(content_of(line));
    if (auto cleaned = text ? clean_user_text(*text) : std::nullopt) add_message(out, true, *cleaned, std::nullopt);
  } else if (*type == "attachment") {
    // A queued command: what the user typed while the agent was busy.
    const json::value* a = member(line, "attachment");
    if (!a || text_member(*a, "type") != "queued_command" || is_true(*a, "isMeta")) return;
    if (text_member(*a, "commandMode") == "task-notification" || !is_human_origin(member(*a, "origin"))) return;
    auto text = content_text_of(member(*a, "prompt"));
    if (auto cleaned = text ? clean_user_text(*text) : std::nullopt) add_message(out, true, *cleaned, std::nullopt);
  }
}

}  // namespace

json::value message_json(const ShelfMessage& m) {
  json::object o;
  o["role"] = m.role;
  o["text"] = m.text;
  o["model"] = m.model ? json::value(json::string(*m.model)) : json::value(nullptr);
  return o;
}

std::optional<fs::path> find_transcript(std::string_view session_id) {
  // The id becomes a file name; one that could name another folder is no session's.
  if (session_id.empty() || session_id.find('/') != std::string_view::npos ||
      session_id.find('\0') != std::string_view::npos || session_id == "." || session_id == "..")
    return std::nullopt;
  const char* home = std::getenv("HOME");
  // A relative HOME would make the result depend on the working directory.
  if (!home || !fs::path(home).is_absolute()) return std::nullopt;
  const std::string name = std::string(session_id) + ".jsonl";
  for (const fs::path& entry : list_folder(fs::path(home) / ".claude" / "projects")) {
    fs::path candidate = entry / name;
    std::error_code e;
    // The error code form does not throw; a path that cannot be examined counts as no file and the
    // search goes on.
    if (fs::is_regular_file(candidate, e)) return candidate;
  }
  return std::nullopt;
}

std::vector<ShelfMessage> transcript_messages(std::string_view bytes, bool skip_first_line) {
  std::vector<ShelfMessage> out;
  if (skip_first_line) {
    const std::size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) return out;
    bytes.remove_prefix(nl + 1);
  }
  // The signs are searched for through the whole text, each once, rather than in every line: the lines
  // between two that hold one are never looked at. `next` is each sign's next place at or after `from`,
  // which is always a line's start.
  std::array<std::size_t, message_signs.size()> next{};
  for (std::size_t i = 0; i < next.size(); ++i) next[i] = find_text(bytes, message_signs[i]);
  for (std::size_t from = 0;;) {
    // npos is the largest size_t, so the minimum is npos only once no sign is left.
    const std::size_t at = *std::min_element(next.begin(), next.end());
    if (at == std::string_view::npos) break;
    // Widens the hit to its whole line; with no line feed before it, the line starts at `from`.
    // For "x", a line feed, {"type":"user"} and a line feed, `at` is 3, the feed before is at 1
    // and the one after at 17: bytes 2 to 16 are parsed and `from` becomes 18.
    const void* before = ::memrchr(bytes.data() + from, '\n', at - from);
    const std::size_t start = before ? static_cast<std::size_t>(static_cast<const char*>(before) - bytes.data()) + 1 : from;
    const void* after = std::memchr(bytes.data() + at, '\n', bytes.size() - at);
    const std::size_t end = after ? static_cast<std::size_t>(static_cast<const char*>(after) - bytes.data()) : bytes.size();
    read_line(out, bytes.substr(start, end - start));
    if (!after) break;
    from = end + 1;
    // Only signs now behind `from` are searched again, so a line with several signs is read once
    // and no stretch is searched twice for the same sign.
    for (std::size_t i = 0; i < next.size(); ++i)
      if (next[i] < from) next[i] = find_text(bytes, message_signs[i], from);
  }
  return out;
}

void join_messages(std::vector<ShelfMessage>& earlier, std::vector<ShelfMessage>&& later) {
  auto from = later.begin();
  // The joined piece gives up its model for that of the message it joins.
  if (from != later.end() && !earlier.empty() && earlier.back().role == "assistant" && from->role == "assistant") {
    earlier.back().text += "\n\n";
    earlier.back().text += from->text;
    ++from;
  }
  earlier.insert(earlier.end(), std::make_move_iterator(from), std::make_move_iterator(later.end()));
}

void add_message(std::vector<ShelfMessage>& list, bool is_user, std::string_view text, std::optional<std::string> model) {
  text = trim_white_space(text);
  if (text.empty()) return;
  if (!is_user && !list.empty() && list.back().role == "assistant") {
    list.back().text += "\n\n";
    list.back().text += text;
    return;
  }
  list.push_back(ShelfMessage{is_user ? "user" : "assistant", std::string(text), is_user ? std::nullopt : std::move(model)});
}

void add_message(std::vector<ShelfMessage>& list, bool is_user, std::string&& text, std::optional<std::string> model) {
  const std::string_view kept = trim_white_space(text);
  // Nothing can be taken over here, so the view overload does the work; `kept` is a string_view,
  // which keeps this from calling itself.
  if (kept.empty() || (!is_user && !list.empty() && list.back().role == "assistant"))
    return add_message(list, is_user, kept, std::move(model));
  // The tail is cut before the front so that `from` still holds: "  hi " has from 2, is shortened
  // to 4 characters and then loses the first 2, leaving "hi".
  const std::size_t from = static_cast<std::size_t>(kept.data() - text.data());
  text.resize(from + kept.size());
  text.erase(0, from);
  list.push_back(ShelfMessage{is_user ? "user" : "assistant", std::move(text), is_user ? std::nullopt : std::move(model)});
}

std::optional<std::string> content_text(const json::value& content) {
  if (content.is_string()) return std::string(content.get_string());
  if (!content.is_array()) return std::nullopt;
  std::string out;
  // A flag rather than out.empty(), so an empty first block is still followed by a separator.
  // Other block types add nothing, and an array without usable blocks gives an empty text, not
  // nothing.
  bool first = true;
  auto piece = [&](std::string_view p) {
    if (!first) out += "\n\n";
    out += p;
    first = false;
  };
  for (const auto& block : content.get_array()) {
    auto type = text_member(block, "type");
    if (!type) return std::nullopt;
    if (*type == "text") {
      auto text = text_member(block, "text");
      if (!text) return std::nullopt;
      piece(*text);
    } else if (*type == "image") {
      piece("[Picture]");
    } else if (*type == "document") {
      piece("[File]");
    } else if (*type == "tool_result") {
      return std::nullopt;  // tool output, not the user's words
    }
  }
  return out;
}

std::optional<std::string> tag_text(std::string_view text, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t from = start + open.size();
  const std::size_t end = text.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(trim_white_space(text.substr(from, end - from)));
}

std::optional<std::string> clean_user_text(std::string_view raw) {
  std::string text(raw);
  // Reminders go first, so a command tag inside one is not taken for the user's. An unclosed
  // reminder takes the rest of the text with it, while an unclosed paste marker is left standing
  // so that no words of the user are lost.
  remove_pieces(text, "<system-reminder>", "</system-reminder>", true);
  // The pasted text between the markers is the user's; only the markers go.
  remove_pieces(text, "<pasted_content id=\"", ">", false);
  remove_pieces(text, "</pasted_content id=\"", ">", false);
  // Has to come before the prefix test, which would reject the command wrapper. A name of /fix
  // with args "a b" gives "/fix a b"; without args the trim drops the space.
  if (auto name = tag_text(text, "command-name")) {
    const std::string line = *name + " " + tag_text(text, "command-args").value_or("");
    return std::string(trim_white_space(line));
  }
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  // Only the start of the trimmed text is tested, so a user may quote these words further on.
  for (std::string_view own : {"<local-command", "<command-", "<task-notification", "<agent-message", "<scheduled-task",
                               "[Request interrupted", "[SYSTEM NOTIFICATION", "Caveat: The messages below"})
    if (trimmed.starts_with(own)) return std::nullopt;
  return std::string(trimmed);
}

bool is_human_origin(const json::value* origin) {
  if (!origin || !origin->is_object()) return true;
  const json::value* kind = member(*origin, "kind");
  if (!kind || kind->is_null()) return true;
  return kind->is_string() && kind->get_string() == "human";
}

json::object last_messages(const std::vector<ShelfMessage>& list, std::size_t want, bool truncated) {
  if (want == 0) want = 1;
  std::size_t start = 0;
  // Of user, assistant, user, assistant, user with `want` 2 the start is first 3 and moves on to
  // the user message at 4, so fewer than `want` may come back. With no user message from there on,
  // the start stays where it was.
  if (truncated || list.size() > want) {
    start = list.size() > want ? list.size() - want : 0;
    std::size_t user = start;
    while (user < list.size() && list[user].role != "user") ++user;
    if (user < list.size()) start = user;
  }
  json::array messages;
  for (std::size_t i = start; i < list.size(); ++i) messages.push_back(message_json(list[i]));
  json::object out;
  out["messages"] = std::move(messages);
  // A truncated list reports more even when nothing was cut off here.
  out["more"] = truncated || start > 0;
  return out;
}

}  // namespace corvella::shelf
