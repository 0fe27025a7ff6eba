#pragma once
// The rules.md files: the everywhere list in the data folder and one per folder in its .corvella
// sub-folder, their reading and whole-file writing, and the paragraph they add to every system text.
//
// A folder's rules.md can arrive with a cloned repository or be written by an agent, so a folder file
// only counts while its bytes are the ones this program last wrote there: the digest of each write is
// kept in the data folder's folder_rules.json.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/folder.h"
#include "util/result.h"

namespace corvella::rules {

constexpr std::size_t rule_max_chars = 300;
constexpr std::size_t rules_budget = 600;
// What is read of one rules.md: its first megabyte, up to the last whole line in it. The rest of a longer
// file is left out (and kept aside whole before a change writes the file).
constexpr std::uintmax_t rules_file_limit = 1'000'000;

// The rules of one file, and whether the file holds more than was read.
struct RulesList {
  std::vector<std::string> rules;
  bool more = false;
};

// Never fails: a missing, unreadable or non-UTF-8 file is the empty list, and so is a FIFO or a folder
// in its place, which is never waited on. A rule line with a control character in it is no rule.
RulesList read_rules(const std::filesystem::path& path);
std::vector<std::string> read_rules_file(const std::filesystem::path& path);
// Replaces the file with the header, an empty line and a "- " line per rule; a text longer than is read
// (rules_file_limit) is refused with "Could not save the rule: rules.md would be over 1 MB. Delete some
// rules first.", so that every rule written is read again.
Result<> write_rules_file(const std::filesystem::path& path, const std::vector<std::string>& rules);
// The exact bytes write_rules_file writes.
std::string rules_file_text(const std::vector<std::string>& rules);

// A chat's folder held open by descriptor, for the rules files in it (util/folder.h). The folder's own
// path may run through a link (a folder the user keeps elsewhere) and is then taken where it leads: only
// the links inside it are a cloned repository's to make. The error is an errno.
std::expected<tools::FolderHandle, int> open_rules_folder(const std::filesystem::path& folder);

std::filesystem::path everywhere_rules_path(const std::filesystem::path& data);
std::filesystem::path folder_rules_path(const std::filesystem::path& folder);

// Characters divided by 4, rounded up.
std::size_t estimate_tokens(std::string_view text);

// The folder's rules when its file is the one last written here; otherwise none. The file is reached
// beneath the folder: a .corvella that is a link out of it gives none.
RulesList read_folder_rules_list(const std::filesystem::path& data, const std::filesystem::path& folder);
std::vector<std::string> read_folder_rules(const std::filesystem::path& data, const std::filesystem::path& folder);
// Writes the folder's file beneath the folder, by descriptor, and records its digest; a .corvella or a
// rules.md that is a link out of the folder is refused with "Could not save the rule: .corvella/rules.md
// leads out of the folder through a link".
Result<> write_folder_rules(const std::filesystem::path& data, const std::filesystem::path& folder,
                            const std::vector<std::string>& rules);
// Whether the folder's rules.md (if there is one) holds the bytes last written here.
bool folder_rules_trusted(const std::filesystem::path& data, const std::filesystem::path& folder);

// A change of one rules.md: holds the file's lock for the read, change and write. The everywhere file
// and a trusted folder file give their rules; a file that is not UTF-8, or a folder file that is not
// ours, is kept aside first ("rules damaged <ms>.md" beside it) and counts as empty, so the write that
// follows never drops what the user had there unseen. A file longer than is read is kept aside too, and its
// first rules go on, as many as leave room for one more. A file that does not read (a FIFO or a folder in
// its place) is the failure "Could not save the rule: " and why, and is left alone. `change` answers false
// to skip the write.
Result<> change_rules(const std::filesystem::path& data, const std::optional<std::filesystem::path>& folder,
                      const std::function<Result<bool>(std::vector<std::string>&)>& change);

// The rules paragraph for a system text: everywhere rules, then the folder's not already listed, as
// many as fit the budget; empty when there are none. Read afresh on every call.
std::string rules_prompt(const std::filesystem::path& data, const std::optional<std::filesystem::path>& folder);

}  // namespace corvella::rules
