#pragma once
// One call of a backend command, as the shell hands it to the dispatcher.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/application.h"
#include "util/json.h"

namespace corvella {

// Answers the page's call exactly once, from any thread: a JSON value, or a failure sentence.
using Reply = std::function<void(Result<json::value>)>;

struct Call {
  std::string name;
  std::optional<json::value> args;    // nothing when the page sent raw bytes instead of JSON
  std::optional<std::string> window;  // the calling window's label; nothing when not a window's own web view
  Reply reply;
  // Its place among all calls, given as it is dispatched (see Context::order).
  std::uint64_t order = 0;
};

// The one command handler. True when the name is in the command table: the handler then owns the call
// (it has been moved from) and answers it, inline or from its task. False when the name is unknown: the
// call is untouched and the shell answers "Command {} not found".
bool dispatch_command(const AppHandle& app, Call& call);

}  // namespace corvella
