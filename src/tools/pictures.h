#pragma once
// Pictures that the agents look at or make: a kept copy in the data folder's pictures folder, and the
// view_picture tool, which shows the agent (and the user, as a finished step) a picture of the folder.
#include <filesystem>
#include <string>

#include "tools/tool_state.h"
#include "util/json.h"

namespace corvella::tools {

struct KeptPicture {
  std::string path;  // the copy's full path
  std::string mime;
};

// Keeps the bytes as a new file named by a random UUID and the type's extension in `folder`; "That is
// not a picture" for bytes of no picture type, else the system's sentence when writing fails.
Result<KeptPicture> store_picture_bytes(const std::filesystem::path& folder, std::string_view bytes);

// The view_picture work: the picture of the "path" argument as an image block, after a text block that
// names it. Blocks; runs on the pool for blocking work.
Result<json::array> view_picture(hub::ToolState& tools, const hub::ToolDoor& door, const json::value& arguments);

}  // namespace corvella::tools

namespace corvella::engines {

// The most bytes a picture of a chat may have.
inline constexpr std::uintmax_t largest_picture = 8'000'000;

// The whole file as standard padded base64, for handing a chat's picture to the agent. Anything that
// is not a plain file of at most `largest_picture` bytes that can be read gives "A picture in this chat
// is not there any more". Blocks.
Result<std::string> picture_base64(const std::filesystem::path& path);

}  // namespace corvella::engines
