#pragma once
// The commands that the user lets agents run in a folder, by name: one list per folder in the data
// folder's commands.json, the user's lasting yes for one command (a fingerprint of its run line and of
// every file the line names), and the list as the commands page reads and writes it.
//
// Folders are keys by their exact path (trailing "/" aside): two folders whose names differ only in
// letter case are different folders here, and a yes given in one must not count in the other. A work
// copy reads and writes its main folder's list.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace corvella::rules {

struct CommandEntry {
  std::string name;
  std::string run;
  std::string ok;  // the fingerprint of the user's lasting yes; empty when there is none
  bool on = true;
};

// commands.json and the lock that its writers hold for their whole read-change-write; readers take none
// (each write replaces the file whole).
struct CommandStore {
  explicit CommandStore(const std::filesystem::path& data_folder)
      : file(data_folder / "commands.json"), settings(data_folder / "settings.json") {}
  const std::filesystem::path file;
  const std::filesystem::path settings;  // where the work copies are listed
  std::mutex lock;
};

constexpr const char* no_such_command_text = "There is no command with that name. Only the user can add one.";

// Whether a key of commands.json stands for the folder: the same bytes, trailing "/" aside.
bool same_command_folder(std::string_view key, std::string_view folder);
// The folder whose list this folder uses: a saved work copy's main folder, else the folder itself.
std::string main_folder_key(const CommandStore& store, const std::filesystem::path& folder);

std::vector<CommandEntry> read_command_list(const CommandStore& store, const std::filesystem::path& folder);
std::vector<CommandEntry> switched_on_commands(const CommandStore& store,
                                               const std::filesystem::path& folder);
std::vector<std::string> allowed_commands(const CommandStore& store, const std::filesystem::path& folder);
// The first switched-on entry of exactly that name (letter case counts).
Result<CommandEntry> find_allowed_command(const CommandStore& store, const std::filesystem::path& folder,
                                          std::string_view name);

// The words of a run line that may name files: quoted texts without their quotes, else runs of
// characters up to white space, a quote or one of the shell's separators.
std::vector<std::string_view> run_line_words(std::string_view line);

// SHA-256 in hexadecimal over the run line and, for each word of it that names a regular file (an
// absolute path as it stands, any other word in the folder), the word, the file's length (8 bytes,
// little-endian) and its bytes. Never fails: a word that names nothing readable adds nothing.
std::string command_fingerprint(const std::filesystem::path& folder, std::string_view run);

// Every entry as {name, run, on, allowed}; `allowed` when the saved yes still fits the folder's files.
json::array command_list_for_page(const CommandStore& store, const std::filesystem::path& folder);

// Records the yes on every entry of the folder's list with exactly that name.
Result<> save_command_yes(CommandStore& store, const std::filesystem::path& folder, std::string_view name,
                          std::string_view fingerprint);

// Replaces the folder's whole list with the page's (`name`, `run`, `on` of each element); a yes stays on
// an entry whose name and run line did not change. Answers the list as command_list_for_page does.
Result<json::array> set_command_list(CommandStore& store, const std::filesystem::path& folder,
                                     const json::array& list);

}  // namespace corvella::rules
