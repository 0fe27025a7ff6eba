#pragma once
// The agents' three writing tools, edit_file, write_file and delete_file. Each checks its arguments,
// keeps the path inside the chat's folder, waits its turn behind the pane's earlier change of the same
// file and works out the file's whole new text; `write_with_review` then shows the change as a card,
// has it approved, checks that the file did not change meanwhile, leaves an undo record and writes the
// file safely (or moves it to the trash).
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio.hpp>

#include "tools/confinement.h"
#include "tools/run_tool.h"
#include "tools/tool_state.h"
#include "util/json.h"
#include "util/stop.h"

namespace corvella::tools {

// One prepared change of one file.
struct PreparedChange {
  ResolvedPath file;
  std::optional<std::string> before;  // none: the file is new
  std::optional<std::string> after;   // none: the file is deleted
  std::string act;                    // "edit", "create" or "delete"
};

struct ChangeContext {
  hub::ToolStateRef tools;
  hub::DoorRef door;
  hub::TurnRef turn;
  StopRef call_stop;
};

asio::awaitable<ToolResult> write_with_review(PreparedChange change, ChangeContext context);

// The tool calls: name is "edit_file", "write_file" or "delete_file".
asio::awaitable<ToolResult> run_writing_tool(std::string name, json::value arguments, ChangeContext context);
bool is_writing_tool(std::string_view name);

// Every line end as CR LF.
std::string to_crlf(std::string_view text);
// The UTF-8 byte-order mark in front.
std::string prepend_bom(std::string_view bytes);

}  // namespace corvella::tools
