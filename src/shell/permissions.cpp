#include "shell/permissions.h"

#include <string>

namespace corvella::permissions {
namespace {

// The two groups of windows. The browser panes ("browser-*") are in neither on purpose: a web site
// shown there must not reach the shell.
constexpr std::string_view buzz_windows[] = {"buzzbar", "buzzbubble"};
constexpr std::string_view main_and_chat_windows[] = {"chat-*", "main"};

// One entry per group that allows the operation, as the check reads them.
constexpr Entry table[] = {
    {"plugin:event|emit", buzz_windows},
    {"plugin:event|emit", main_and_chat_windows},
    {"plugin:event|emit_to", buzz_windows},
    {"plugin:event|emit_to", main_and_chat_windows},
    {"plugin:event|listen", buzz_windows},
    {"plugin:event|listen", main_and_chat_windows},
    {"plugin:event|unlisten", buzz_windows},
    {"plugin:event|unlisten", main_and_chat_windows},
    {"plugin:window|internal_toggle_maximize", main_and_chat_windows},
    {"plugin:window|start_dragging", main_and_chat_windows},
};

}  // namespace

std::span<const Entry> entries() { return table; }

bool label_matches(std::string_view pattern, std::string_view label) {
  // Greedy matching with one backtrack point: the last "*" seen absorbs one more character on a mismatch.
  std::size_t p = 0, l = 0, star = std::string_view::npos, star_l = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_l = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++star_l;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<> check_shell_operation(std::string_view operation, std::string_view label, bool own_page) {
  // Every entry applies to our own pages only, so another page is refused before the lists are read.
  if (own_page) {
    for (const Entry& entry : table) {
      if (entry.operation != operation) continue;
      for (std::string_view pattern : entry.labels)
        if (label_matches(pattern, label)) return {};
    }
  }
  return fail("Command " + std::string(operation) + " not allowed by ACL");
}

}  // namespace corvella::permissions
