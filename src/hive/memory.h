#pragma once
// Claude Code's memory notes on the Hive map: each project folder's "memory" folder under
// ~/.claude/projects, its notes as cells on the folder they belong to, and lines between notes that
// link to each other by wiki or Markdown links.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "hive/map.h"

namespace corvella::hive {

constexpr std::size_t max_notes = 600;
constexpr std::uintmax_t max_note_bytes = 262'144;

// How Claude Code names a folder's project folder, lower-cased: every character that is not an ASCII
// letter or digit becomes one "-".
std::string folder_name_key(std::string_view folder);
// The name shown for a project folder that matches none of the chat folders.
std::string memory_display_name(std::string_view project_folder, std::string_view home_key);
// The lower-cased link targets of a note's text: its wiki links, then its Markdown links to .md files.
std::vector<std::string> link_targets(std::string_view text);
// The entries of a folder whose name has the extension "md" in any ASCII case, sorted by name.
std::vector<std::string> markdown_files(const std::filesystem::path& folder);

// Adds the memory-folder cells, the note cells and their links; never fails.
void add_claude_memory(HiveBuilder& builder, const std::filesystem::path& home,
                       const std::vector<std::string>& folders);

}  // namespace corvella::hive
