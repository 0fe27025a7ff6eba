/*
 * Turns the events of a streamed chat answer into news for the pane, and gathers the answer text,
 * tool calls and token counts. Each event goes through take, which sends content through
 * ThinkFilter to split thinking from answer text; emit_piece then reports both kinds. Tags and
 * tool calls may be split over events, so state is kept between them, and finish must run after
 * the last one to release held text.
 */
#include "local/chat_stream.h"

namespace corvella::local {

namespace {

constexpr std::string_view open_tag = "<think>";
constexpr std::string_view close_tag = "</think>";

// Accepts a count held as signed or unsigned. Missing, negative or fractional values give nothing,
// so callers leave their own value alone.
std::optional<std::uint64_t> whole_count(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// How much of the end of `buffer` could be the start of `tag` (never the whole tag).
std::size_t held_back(std::string_view buffer, std::string_view tag) {
  // Tries the longest match first: for "a<thi" and "<think>", n = 5 fails and n = 4 matches
  // "<thi", so four characters are held back.
  for (std::size_t n = std::min(buffer.size(), tag.size() - 1); n > 0; --n)
    if (buffer.substr(buffer.size() - n) == tag.substr(0, n)) return n;
  return 0;
}

}  // namespace

// Emits the text before each complete tag, drops the tag and flips the mode: "a<think>b</think>c"
// gives a as answer, b as thinking and c as answer.
void ThinkFilter::feed(std::string_view text, std::vector<Piece>& out) {
  buffer_ += text;
  for (;;) {
    std::string_view tag = inside_ ? close_tag : open_tag;
    auto at = buffer_.find(tag);
    if (at == std::string::npos) break;
    if (at > 0) out.push_back({inside_, buffer_.substr(0, at)});
    buffer_.erase(0, at + tag.size());
    inside_ = !inside_;
  }
  // A tag may be cut between two feeds, so a possible beginning stays in the buffer until more
  // text settles it.
  std::size_t keep = held_back(buffer_, inside_ ? close_tag : open_tag);
  if (buffer_.size() > keep) {
    out.push_back({inside_, buffer_.substr(0, buffer_.size() - keep)});
    buffer_.erase(0, buffer_.size() - keep);
  }
}

// No more text can complete a tag, so a held "<thi" goes out as ordinary text in the current mode.
void ThinkFilter::finish(std::vector<Piece>& out) {
  if (!buffer_.empty()) out.push_back({inside_, std::move(buffer_)});
  buffer_.clear();
}

void ChatStream::emit_piece(bool thinking, std::string_view text) {
  if (thinking) {
    // The first thinking piece opens a numbered step and later ones add to it; answer text closes
    // it, so thinking after that gets a new id.
    if (!open_step_) {
      open_step_ = "think" + std::to_string(++tally_.think_steps);
      news_(json::object{{"status", "Thinking"},
                         {"step", {{"id", *open_step_}, {"kind", "think"}, {"more", text}}}});
    } else {
      news_(json::object{{"step", {{"id", *open_step_}, {"more", text}}}});
    }
    return;
  }
  if (open_step_) {
    news_(json::object{{"step", {{"id", *open_step_}, {"done", true}}}});
    open_step_.reset();
  }
  // Leading white space is dropped until the answer has some text, even when it arrives in several
  // pieces.
  if (text_.empty()) {
    while (!text.empty() &&
           (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
      text.remove_prefix(1);
  }
  if (text.empty()) return;
  text_ += text;
  tally_.text_seen = true;
  news_(json::object{{"text", text}});
}

void ChatStream::take_tool_deltas(const json::array& deltas) {
  for (const auto& d : deltas) {
    // A delta without a usable index continues the latest call, or starts the first one.
    std::size_t index = calls_.empty() ? 0 : calls_.size() - 1;
    if (auto i = whole_count(member(d, "index"))) index = static_cast<std::size_t>(*i);
    // A made-up index far beyond the calls so far would only make empty calls, dropped at the end.
    if (index > calls_.size() + 64) continue;
    while (calls_.size() <= index) calls_.emplace_back();
    // Taken only after the list has grown, since growing may move the calls and leave the
    // reference dangling.
    PendingCall& call = calls_[index];
    if (auto id = text_member(d, "id"); id && !id->empty()) call.id = *id;
    if (const json::value* f = member(d, "function")) {
      // Name and string arguments come in fragments and are appended, while an object is already
      // whole and replaces what was gathered.
      if (auto name = text_member(*f, "name")) call.name += *name;
      if (const json::value* args = member(*f, "arguments")) {
        if (args->is_string()) {
          call.arguments += std::string_view(args->get_string());
        } else if (args->is_object()) {
          call.arguments = to_json(*args);
        }
      }
    }
  }
}

// Returns a message only when the event carries an error; nothing means carry on, also for events
// without usable content.
std::optional<std::string> ChatStream::take(const json::value& event) {
  if (!event.is_object()) return std::nullopt;
  if (const json::value* error = member(event, "error"); error && !error->is_null()) {
    std::string message = "an error";
    if (auto m = text_member(*error, "message")) {
      message = *m;
    } else if (error->is_string()) {
      message = error->get_string();
    }
    return server_ + " stopped: " + message;
  }
  // Read before the choices, because an event with usage may have an empty choices list and return
  // early below.
  if (const json::value* usage = member(event, "usage")) {
    // A zero count is ignored, so the last real prompt size stays paired with its message count.
    if (auto p = whole_count(member(*usage, "prompt_tokens")); p && *p > 0) {
      tally_.prompt_tokens = *p;
      tally_.prompt_messages = messages_;
    }
    if (auto c = whole_count(member(*usage, "completion_tokens"))) {
      tally_.out_tokens += *c;
      news_(json::object{{"tokens", tally_.out_tokens}});
    }
  }
  const json::value* choices = member(event, "choices");
  if (!choices || !choices->is_array() || choices->get_array().empty()) return std::nullopt;
  const json::value* delta = member(choices->get_array().front(), "delta");
  if (!delta) return std::nullopt;
  for (std::string_view key : {"reasoning_content", "reasoning"})
    if (auto t = text_member(*delta, key); t && !t->empty()) emit_piece(true, *t);
  if (auto content = text_member(*delta, "content")) {
    std::vector<ThinkFilter::Piece> pieces;
    filter_.feed(*content, pieces);
    for (const auto& p : pieces) emit_piece(p.thinking, p.text);
  }
  if (const json::value* calls = member(*delta, "tool_calls"); calls && calls->is_array())
    take_tool_deltas(calls->get_array());
  return std::nullopt;
}

void ChatStream::finish() {
  // The filter is emptied before the step is closed, since held text may itself be thinking and
  // would open or extend a step.
  std::vector<ThinkFilter::Piece> pieces;
  filter_.finish(pieces);
  for (const auto& p : pieces) emit_piece(p.thinking, p.text);
  if (open_step_) {
    news_(json::object{{"step", {{"id", *open_step_}, {"done", true}}}});
    open_step_.reset();
  }
  // Calls without a name include the fillers made for skipped indexes. Erasing shifts positions,
  // so it has to wait until no more deltas refer to them.
  std::erase_if(calls_, [](const PendingCall& c) { return c.name.empty(); });
}

}  // namespace corvella::local
