#pragma once
// The agents' reading tools: a window of one text file, the files under a folder, and the lines that
// hold a text. They change nothing, so they need no approval and leave no undo record. Every path goes
// through resolve_in_folder and every file is read by read_text_file_checked's rules. They block (the
// walks look at up to 20,000 entries): run them on the pool for blocking work, never on the async workers.
#include <filesystem>
#include <string>
#include <string_view>

#include "tools/run_tool.h"
#include "tools/tool_state.h"
#include "util/json.h"

namespace corvella::tools {

// The answer of a reading call whose work on the pool ended without a result.
inline constexpr std::string_view file_tool_stopped_text = "The file tool stopped";

// {"path", "start"?, "end"?}: at most 2,000 lines and 150,000 bytes from line "start" (counted from 1)
// to line "end" (inclusive), with a note on where to read on when the window ends before the file.
ToolResult read_file(const json::value& arguments, const std::filesystem::path& folder, const hub::RunningTurn& turn,
                     hub::ToolState& tools);

// {"path"?}: the files under the folder (the chat's folder when none is given), breadth first, at most 800.
ToolResult list_files(const json::value& arguments, const std::filesystem::path& folder, const hub::RunningTurn& turn,
                      hub::ToolState& tools);

// {"text", "path"?}: the lines that hold the text in any letter case, under a folder or in one file, at
// most 100, each as "label:number: line".
ToolResult search_files(const json::value& arguments, const std::filesystem::path& folder,
                        const hub::RunningTurn& turn, hub::ToolState& tools);

// The walks themselves. `start` is a resolved path under the canonical `folder`, `label` its label.
// The listing is the files' labels joined by LF; empty when there is none or `start` is a file.
std::string list_folder_files(const std::filesystem::path& start, std::string_view label);
// The hits joined by LF; `needle` is already lower-case. A `start` that is a file is searched alone.
std::string search_folder_files(const std::filesystem::path& start, std::string_view label, std::string_view needle);

}  // namespace corvella::tools
