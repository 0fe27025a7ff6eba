#pragma once
// Claude Code's transcripts: one JSON object a line in ~/.claude/projects/<project>/<session>.jsonl,
// appended as the session goes on. These read the user's own words and the assistant's answers out of
// them, leaving out what Claude Code writes for itself (reminders, command wrappers, tool results, side
// conversations). Only reading; a malformed line just gives fewer messages.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace corvella::shelf {

// One message as the shelf answers it: {"role", "text", "model"}, in that order.
struct ShelfMessage {
  std::string role;  // "user" or "assistant"
  std::string text;  // trimmed, never empty
  std::optional<std::string> model;
};

json::value message_json(const ShelfMessage& m);

// The first "<projects>/<entry>/<id>.jsonl" that is a file (through links), in listing order, where the
// projects folder is ".claude/projects" under a full-path $HOME; nothing otherwise.
std::optional<std::filesystem::path> find_transcript(std::string_view session_id);

// The messages of transcript bytes in file order. `skip_first_line`: the bytes are a file's tail, so
// everything up to the first line feed is a cut line and dropped (no line feed: no messages).
std::vector<ShelfMessage> transcript_messages(std::string_view bytes, bool skip_first_line);

// `later`'s messages after `earlier`'s, as if read on from them: an assistant message that begins
// `later` joins one that ends `earlier` after a blank line, as add_message joins them.
void join_messages(std::vector<ShelfMessage>& earlier, std::vector<ShelfMessage>&& later);

// Appends the trimmed text; an empty one adds nothing, and an assistant text right after an assistant
// message joins it after a blank line (Claude Code writes one line per piece of an answer).
void add_message(std::vector<ShelfMessage>& list, bool is_user, std::string_view text,
                 std::optional<std::string> model);
// The same, taking over the text's storage where it starts a message: a huge answer is not copied.
void add_message(std::vector<ShelfMessage>& list, bool is_user, std::string&& text, std::optional<std::string> model);

// A message's content as text: a string itself; an array's text blocks, "[Picture]" for an image and
// "[File]" for a document, joined by blank lines. Nothing for any other value, a block without a text
// type, a text block without a text, or any tool result.
std::optional<std::string> content_text(const json::value& content);

// The text between <name> and the next </name> after it, trimmed; nothing when either is missing.
std::optional<std::string> tag_text(std::string_view text, std::string_view name);

// The user's words of a user text: reminders and paste markers out, a slash command as typed; nothing
// for wrappers and notices that Claude Code writes itself.
std::optional<std::string> clean_user_text(std::string_view text);

// Whether an origin (null when missing) stands for the user: anything but an object with a non-null
// `kind` other than "human".
bool is_human_origin(const json::value* origin);

// {"messages": […], "more"} with the newest `want` (at least 1) messages, started at a user message
// whenever earlier ones are left out. `truncated`: the list was made from only the end of the file.
json::object last_messages(const std::vector<ShelfMessage>& list, std::size_t want, bool truncated);

}  // namespace corvella::shelf
