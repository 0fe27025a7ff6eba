#pragma once
// The "## Rules saved by Corvella" section in the agent apps' own instruction files (CLAUDE.md,
// AGENTS.md, GEMINI.md) in a folder. Only the section's rule lines change; every other byte of the
// user's file stays, its line ends are kept, and a file is never created.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvella::rules {

constexpr std::array<std::string_view, 3> agent_rule_files = {"CLAUDE.md", "AGENTS.md", "GEMINI.md"};

// The text with the section changed: add `now` (old none), replace `old` by `now`, or remove `old`
// (now none). Nothing when there is nothing to do: no section or no `old` to change, or the rule to
// add is already there (`already` then tells so).
std::optional<std::string> edited_rules_text(std::string_view text, const std::optional<std::string>& old,
                                             const std::optional<std::string>& now, bool* already = nullptr);

// The change on the file itself, under the file's lock and through the user-file safe write. True when
// the file now holds what was asked, false when nothing was done (missing, unreadable or not UTF-8, no
// section, no such rule), and "Could not save the rule in <name>: <why>" when the write failed.
Result<bool> edit_rules_section(const std::filesystem::path& file, const std::optional<std::string>& old,
                                const std::optional<std::string>& now);

}  // namespace corvella::rules
