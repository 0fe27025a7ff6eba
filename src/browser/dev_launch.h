#pragma once
// How a project's local development server starts, read from the project's own files: the first usable
// configuration of ".claude/launch.json", else the "dev" script of "package.json". Nothing is started
// here, and no shell line is ever made: the server runs from its argument list and environment.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/process.h"

namespace corvella::browser {

struct DevLaunch {
  std::string show;               // the command words joined by spaces, for the user to read
  std::vector<std::string> argv;  // the command words
  Environment env;                // the configuration's variables, in the file's order
  std::filesystem::path cwd;
  std::string url;  // the server's page, always on this computer
};

// The JSON text without its line and block comments; strings are kept whole.
std::string remove_json_comments(std::string_view text);

// Nothing when the folder has no usable setup.
std::optional<DevLaunch> dev_launch_settings(const std::filesystem::path& folder);

}  // namespace corvella::browser
