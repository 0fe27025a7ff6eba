#pragma once
// The rows of a chat's Work panel: each tool call an agent makes, its own or one of ours through the
// tool server, becomes a {"tool": ToolCall} news item of the pane, and its result one more with the same
// id that completes the row. Pure computation: the engines send what these give.
//
// ToolCall keys, in this order, each only when told: id, name, kind ("read", "edit", "find", "run",
// "web", "agent", "make" or "other"), state ("run", "done" or "failed"), mcp (true), input (one line of
// at most 300 characters and the mark), out (at most 3,000 characters and the mark), parent.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace corvella::team {

// How the agents spell the tools of our own tool server.
inline constexpr std::string_view own_tool_prefix = "mcp__corvella__";

// The text without white space at its ends, cut to `n` characters followed by " …" when longer.
std::string cut_to_chars(std::string_view text, std::size_t n);

// The kind of work a tool does, by its exact name (without our prefix); "other" for any name not known.
std::string_view tool_kind(std::string_view name);

// The one-line text of a call's arguments: the first telling argument (a path, a command, a query…),
// with its line range, else the arguments' JSON; empty when there is nothing to tell. `input` may be
// JSON given as a string.
std::string tool_input_text(const json::value& input);

// One call in the agent's own terms. `id` is kept as given; `state` is "run", "done" or "failed";
// `out` is cut here; `parent` (the id of the sub-agent call it was made in) is kept even when empty.
// The Codex and agent-protocol readers call this for every call and result they see.
json::object tool_call_step(const json::value& id, std::string_view name, bool mcp, const json::value& input,
                            std::string_view state, std::optional<std::string_view> out = std::nullopt,
                            std::optional<std::string_view> parent = std::nullopt);

// What a call of our own tool server does, in the chat's words, with what it works on when the arguments
// tell: "Writing notes.txt", "Running tests"; a tool without words of its own is "Using <name>".
std::string own_call_doing(std::string_view name, const json::value& input);

// The chat's line for a call of ours that failed: {"step": {id, kind "failed", text "<doing> did not
// work: <sentence>", done, parent}}. Its parent is the call itself, so the Work panel, which shows the
// call's own row as failed with the same sentence, lists it only under that row.
json::object failed_call_step(const json::value& id, std::string_view doing, std::string_view sentence);

// A "tool_use" content block of an assistant message; nothing for other blocks and for the tools whose
// work the page shows in other ways (plans, checklists, web searches, waiting for the user).
std::optional<json::object> tool_use_step(const json::value& block,
                                          std::optional<std::string_view> parent = std::nullopt);

// A "tool_result" content block of a user message: {"tool":{"id","state","out"}}, nothing for other blocks.
std::optional<json::object> tool_result_step(const json::value& block);

// The items of one whole stream-json line (or a line of that shape), in block order: the calls of an
// "assistant" line, with its parent_tool_use_id as their parent, and the results of a "user" line.
json::array message_tool_uses(const json::value& line);

}  // namespace corvella::team
