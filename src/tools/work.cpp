/*
 * Turns tool calls and their results, as agents report them, into small JSON items that a chat
 * page can show as rows. A whole stream line enters at message_tool_uses, which hands each block
 * to tool_use_step or tool_result_step; callers with another format can build the call item
 * directly with tool_call_step. A call item and its result item share nothing but the id, which is
 * copied unchanged from the input. The wording of a row comes from fixed tables searched by exact
 * name and from the first telling argument. No state is kept between calls, so the order in which
 * items are made is up to the caller.
 */
#include "tools/work.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include "tools/sensitive.h"
#include "tools/tool_output.h"

namespace corvella::team {

namespace {

constexpr std::string_view row_mark = " \xE2\x80\xA6";  // a space and U+2026
constexpr std::size_t input_chars = 300;
constexpr std::size_t output_chars = 3000;

// Searched from the top for an exact, case-sensitive match, so "Read" and "read_file" each need
// their own entry. The size has to match the number of entries: with a larger size the spare
// entries would be empty pairs, and an empty tool name would then get an empty kind instead of
// "other".
constexpr std::array<std::pair<std::string_view, std::string_view>, 39> kinds = {{
    {"Read", "read"},
    {"read_file", "read"},
    {"view_file", "read"},
    {"view_picture", "read"},
    {"read_url_content", "read"},
    {"Edit", "edit"},
    {"Write", "edit"},
    {"MultiEdit", "edit"},
    {"NotebookEdit", "edit"},
    {"edit_file", "edit"},
    {"write_file", "edit"},
    {"write_to_file", "edit"},
    {"replace_file_content", "edit"},
    {"delete_file", "edit"},
    {"fileChange", "edit"},
    {"LS", "find"},
    {"Grep", "find"},
    {"Glob", "find"},
    {"list_dir", "find"},
    {"list_files", "find"},
    {"grep_search", "find"},
    {"search_files", "find"},
    {"find_by_name", "find"},
    {"Bash", "run"},
    {"PowerShell", "run"},
    {"run_command", "run"},
    {"commandExecution", "run"},
    {"WebFetch", "web"},
    {"search_web", "web"},
    {"web_search", "web"},
    {"Task", "agent"},
    {"Agent", "agent"},
    {"spawnAgent", "agent"},
    {"spawn_agent", "agent"},
    {"invoke_subagent", "agent"},
    {"collabAgentToolCall", "agent"},
    {"make_picture", "make"},
    {"generate_image", "make"},
    {"imageGeneration", "make"},
}};

// Shown in other ways (the plan, the checklist, the web-search steps, the question to the user).
constexpr std::array<std::string_view, 9> dropped_tools = {"TaskGet",    "TaskList",     "TaskCreate",
                                                           "TaskUpdate", "TodoWrite",    "WebSearch",
                                                           "checklist",  "update_steps", "wait_for_user"};

// The arguments that tell what a call is about, the most telling first.
constexpr std::array<std::string_view, 14> telling_keys = {
    "path", "file_path",   "command", "name",   "text",       "pattern",      "query",
    "url",  "description", "prompt",  "Prompt", "TargetFile", "AbsolutePath", "CommandLine"};

// The chat's words for our own tools' work, and what they work on when the arguments do not say.
struct OwnDoing {
  // An empty `what` means the doing is a whole phrase by itself: own_call_doing then returns it
  // without looking at the arguments.
  std::string_view tool, doing, what;
};
// Names stand here without own_tool_prefix, so a caller has to strip it first; with the prefix
// left on, a call would read "Using mcp__corvella__read_file".
constexpr std::array<OwnDoing, 17> own_doings = {{
    {"read_file", "Reading", "a file"},
    {"view_picture", "Looking at", "a picture"},
    {"list_files", "Looking through", "the folder"},
    {"search_files", "Searching the files for", "text"},
    {"edit_file", "Changing", "a file"},
    {"write_file", "Writing", "a file"},
    {"delete_file", "Deleting", "a file"},
    {"run_command", "Running", "a command"},
    {"make_picture", "Making the picture", ""},
    {"use_skill", "Opening the skill", ""},
    {"skill_file", "Opening the skill", ""},
    {"suggest_note", "Suggesting a note", ""},
    {"mcp_tools", "Listing the tools of", "another app"},
    {"mcp_call", "Using", "another app"},
    {"checklist", "Updating the checklist", ""},
    {"wait_for_user", "Waiting for you", ""},
    {"screen_do", "Working on the screen", ""},
}};

// Gives a missing field a null that outlives the call. Being a reference, it can stand in a
// conditional beside a dereferenced pointer without the other value being copied.
const json::value& null_value() {
  static const json::value none;
  return none;
}

// A line number: a whole number not below 0, also when written as a real number without a fraction.
std::optional<std::uint64_t> line_number(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64()) {
    if (v->get_int64() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v->get_int64());
  }
  // 12.0 gives 12, while 12.5, -1.0 and NaN give nothing. The upper bound, 2^53, is tested before
  // the cast because converting a double that does not fit the integer type is undefined
  // behaviour.
  if (v->is_double()) {
    double d = v->get_double();
    if (d >= 0 && d <= 9007199254740992.0 && std::floor(d) == d) return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

std::string line_range(const json::object& args) {
  auto start = line_number(args.if_contains("start"));
  if (!start) return {};
  auto end = line_number(args.if_contains("end"));
  if (end) return " (lines " + std::to_string(*start) + " to " + std::to_string(*end) + ")";
  return " (from line " + std::to_string(*start) + ")";
}

std::string object_input_text(const json::object& args) {
  for (std::string_view key : telling_keys) {
    const json::value* v = args.if_contains(key);
    if (!v) continue;
    if (const json::string* s = v->if_string(); s && !s->empty())
      return cut_to_chars(*s, input_chars) + line_range(args);
    // A command may come as a list of words: ["git", "status"] becomes "git status". Items that
    // are not strings are skipped. Unlike an empty string, a list ends the search even when
    // nothing in it could be joined.
    if (const json::array* words = v->if_array()) {
      std::string joined;
      bool first = true;
      for (const json::value& word : *words) {
        if (!word.is_string()) continue;
        if (!first) joined += ' ';
        joined += word.get_string();
        first = false;
      }
      return cut_to_chars(joined, input_chars);
    }
  }
  // Without this check a call with no arguments would show "{}" as its text.
  if (args.empty()) return {};
  return cut_to_chars(to_json(args), input_chars);
}

// A string is taken as it stands here. Parsing is left to tool_input_text, so JSON text is
// unpacked one level and a string found inside it is not parsed again.
std::string value_input_text(const json::value& input) {
  if (const json::string* s = input.if_string()) return cut_to_chars(*s, input_chars);
  if (const json::object* args = input.if_object()) return object_input_text(*args);
  if (input.is_null()) return {};
  return cut_to_chars(to_json(input), input_chars);
}

// The view points into the JSON value, which must outlive it. A missing or non-string field gives
// nullopt, which compares unequal to any text, so callers can test a field against a word in one
// comparison.
std::optional<std::string_view> text_of(const json::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

}  // namespace

std::string cut_to_chars(std::string_view text, std::size_t n) { return cut_chars(text, n, row_mark); }

std::string_view tool_kind(std::string_view name) {
  for (const auto& [tool, kind] : kinds)
    if (tool == name) return kind;
  return "other";
}

std::string tool_input_text(const json::value& input) {
  // The string "{\"path\": \"a.txt\"}" gives "a.txt", whereas a string that does not parse, such
  // as a plain shell command, falls through and is shown as it is.
  if (const json::string* s = input.if_string()) {
    // Some agents hand the arguments over as JSON text.
    if (auto parsed = parse_json(*s)) return value_input_text(*parsed);
  }
  return value_input_text(input);
}

json::object tool_call_step(const json::value& id, std::string_view name, bool mcp, const json::value& input,
                            std::string_view state, std::optional<std::string_view> out,
                            std::optional<std::string_view> parent) {
  json::object call;
  call.reserve(8);
  call.emplace("id", id);
  call.emplace("name", name);
  call.emplace("kind", tool_kind(name));
  call.emplace("state", state);
  if (mcp) call.emplace("mcp", true);
  // Empty input and output are left out, so the page need not tell an empty text from none. Parent
  // is treated differently: it is added whenever the caller passes one, even an empty one.
  if (std::string text = tool_input_text(input); !text.empty()) call.emplace("input", std::move(text));
  if (out) {
    if (std::string cut = cut_to_chars(*out, output_chars); !cut.empty()) call.emplace("out", std::move(cut));
  }
  if (parent) call.emplace("parent", *parent);
  json::object item;
  item.emplace("tool", std::move(call));
  return item;
}

std::string own_call_doing(std::string_view name, const json::value& input) {
  // Tested before the table, so the browser tools share one phrase and their arguments are not
  // shown.
  if (name.starts_with("browser_")) return "Using the browser";
  const OwnDoing* found = nullptr;
  for (const auto& d : own_doings)
    if (d.tool == name) found = &d;
  if (!found) return "Using " + std::string(name);
  std::string out(found->doing);
  if (found->what.empty()) return out;
  // The other app's tools go by the server's name, which none of the usual arguments holds.
  std::string what;
  if (name.starts_with("mcp_")) {
    const json::value* server = input.is_object() ? input.get_object().if_contains("server") : nullptr;
    if (auto s = text_of(server); s && !s->empty()) what = cut_to_chars(*s, input_chars);
  } else {
    // read_file with path "notes.txt" gives "Reading notes.txt"; with no usable arguments it falls
    // back to the table's words, "Reading a file".
    what = tool_input_text(input);
  }
  return out + ' ' + (what.empty() ? std::string(found->what) : what);
}

json::object failed_call_step(const json::value& id, std::string_view doing, std::string_view sentence) {
  std::string text(doing);
  text += " did not work";
  // The colon comes only with a sentence: "Writing notes.txt did not work: Give the text", or just
  // "Writing notes.txt did not work" when the sentence is empty.
  if (std::string said = cut_to_chars(sentence, output_chars); !said.empty()) text += ": " + said;
  json::object step;
  step.reserve(5);
  step.emplace("id", id);
  step.emplace("kind", "failed");
  step.emplace("text", std::move(text));
  step.emplace("done", true);
  step.emplace("parent", id);
  json::object item;
  item.emplace("step", std::move(step));
  return item;
}

std::optional<json::object> tool_use_step(const json::value& block, std::optional<std::string_view> parent) {
  const json::object* b = block.if_object();
  // A block without a type, or with one that is not a string, holds nullopt here and is turned
  // away by the same comparison.
  if (!b || text_of(b->if_contains("type")) != "tool_use") return std::nullopt;
  auto name = text_of(b->if_contains("name"));
  if (!name) return std::nullopt;
  // "mcp__corvella__read_file" becomes "read_file" with mcp set. The prefix has to go before the
  // dropped list and the kind table are searched, since both hold bare names; otherwise our own
  // checklist calls would get rows.
  bool mcp = name->starts_with(own_tool_prefix);
  if (mcp) name->remove_prefix(own_tool_prefix.size());
  for (std::string_view dropped : dropped_tools)
    if (*name == dropped) return std::nullopt;
  const json::value* id = b->if_contains("id");
  const json::value* input = b->if_contains("input");
  return tool_call_step(id ? *id : null_value(), *name, mcp, input ? *input : null_value(), "run",
                        std::nullopt, parent);
}

// Completes the row begun by tool_use_step: tool_use_id here is the id of that call. No tool name
// is looked at, so the result of a call that tool_use_step dropped still gives an item.
std::optional<json::object> tool_result_step(const json::value& block) {
  const json::object* b = block.if_object();
  if (!b || text_of(b->if_contains("type")) != "tool_result") return std::nullopt;
  const json::value* id = b->if_contains("tool_use_id");
  const json::value* is_error = b->if_contains("is_error");
  // Only a boolean true counts as failure; a missing flag, or the string "true", leaves the state
  // "done".
  bool failed = is_error && is_error->is_bool() && is_error->get_bool();
  const json::value* content = b->if_contains("content");
  // Text content, the usual case, is cut where it stands instead of being copied whole first.
  std::string out =
      content && content->is_string()
          ? cut_to_chars(content->get_string(), output_chars)
          : cut_to_chars(engines::tool_output_text(content ? *content : null_value()), output_chars);
  json::object result;
  result.reserve(3);
  result.emplace("id", id ? *id : null_value());
  result.emplace("state", failed ? "failed" : "done");
  if (!out.empty()) result.emplace("out", std::move(out));
  json::object item;
  item.emplace("tool", std::move(result));
  return item;
}

json::array message_tool_uses(const json::value& line) {
  json::array items;
  const json::object* l = line.if_object();
  if (!l) return items;
  auto type = text_of(l->if_contains("type"));
  bool assistant = type == "assistant", user = type == "user";
  if (!assistant && !user) return items;
  const json::value* message = l->if_contains("message");
  // Each step down tolerates a missing or differently shaped value by passing on a null pointer,
  // so an odd line gives an empty array.
  const json::value* content = message ? member(*message, "content") : nullptr;
  const json::array* blocks = content ? content->if_array() : nullptr;
  if (!blocks) return items;
  // Handed to calls only. Results find their row by id and carry no parent.
  auto parent = text_of(l->if_contains("parent_tool_use_id"));
  for (const json::value& block : *blocks) {
    auto item = assistant ? tool_use_step(block, parent) : tool_result_step(block);
    if (item) items.emplace_back(std::move(*item));
  }
  return items;
}

}  // namespace corvella::team
