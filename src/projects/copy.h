#pragma once
// One chat's work copy: a git worktree of the user's repository on a branch of its own.
#include <string>

namespace corvella::projects {

struct Copy {
  std::string path;    // where the chat works inside the copy; the copy's identity, compared byte for byte
  std::string main;    // the chat's own folder that the copy was made from
  std::string repo;    // the top level of main's repository, where the branch's git questions run
  std::string root;    // the top level of the copy itself
  std::string branch;  // "corvella/" and the copy's name
  bool operator==(const Copy&) const = default;
};

}  // namespace corvella::projects
