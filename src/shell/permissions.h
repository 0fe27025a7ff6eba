#pragma once
// Which of the shell's own operations (events, window drags) each window may call. The program's own
// commands are not on these lists: every page of ours may call all of them.
#include <span>
#include <string_view>

#include "util/result.h"

namespace corvella::permissions {

// One operation and the window labels it is allowed for. A pattern is an exact label, or one where
// "*" stands for any run of characters; it must match the whole label.
struct Entry {
  std::string_view operation;
  std::span<const std::string_view> labels;
};

std::span<const Entry> entries();

bool label_matches(std::string_view pattern, std::string_view label);

// Fails with "Command {operation} not allowed by ACL" unless the calling window's label is allowed
// the operation. A page that is not one of ours (own_page false) is allowed nothing.
Result<> check_shell_operation(std::string_view operation, std::string_view label, bool own_page);

}  // namespace corvella::permissions
