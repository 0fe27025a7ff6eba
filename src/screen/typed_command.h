#pragma once
// What a typed text would do if a shell ran it: the words of its commands as a shell splits them
// (quotes, escapes, pipes, lists, substitutions), so that a command is known whatever the spelling and
// order of its flags. Pure; any thread.
#include <string>
#include <string_view>
#include <vector>

namespace corvella::screen {

enum class TypedDanger {
  none,
  // wipes files or a disk, runs as another user or an administrator, or runs code it downloads
  wipes_or_elevates,
  // changes the owner or permissions of a whole folder tree
  recursive_owner_or_mode,
};

// The simple commands of a text, each its words with quotes and escapes taken off. A quoted word that
// holds a command line of its own (as `sh -c '…'` takes one) is split too, and its commands follow.
std::vector<std::vector<std::string>> shell_commands(std::string_view text);

TypedDanger typed_danger(std::string_view text);

}  // namespace corvella::screen
