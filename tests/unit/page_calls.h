#pragma once
// Commands called as a page calls them, with their one reply waited for.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "core/command.h"
#include "core/commands.h"

namespace corvella::test {

// A call of `name` with `args` (nothing for a bytes payload) from `window`, whose one reply lands in
// `reply`.
struct PageCall {
  PageCall(std::string name, std::optional<json::value> args, std::optional<std::string> window = "main") {
    auto answer = std::make_shared<std::promise<Result<json::value>>>();
    reply = answer->get_future();
    call = Call{std::move(name), std::move(args), std::move(window),
                [answer](Result<json::value> r) { answer->set_value(std::move(r)); }};
  }
  Call call;
  std::future<Result<json::value>> reply;

  // The reply, or the failure "no answer" when none comes within `limit`.
  Result<json::value> wait(std::chrono::seconds limit) {
    if (reply.wait_for(limit) != std::future_status::ready) return fail("no answer");
    return reply.get();
  }
};

// Through the dispatcher, by name: the failure "not found" when the command table has no such name.
inline Result<json::value> dispatch_call(const AppHandle& handle, std::string name, json::value args,
                                         std::chrono::seconds limit) {
  PageCall p(std::move(name), std::move(args));
  if (!dispatch_command(handle, p.call)) return fail("not found");
  return p.wait(limit);
}

// Through one command entry, so that its own argument readers are the ones at work.
inline Result<json::value> run_call(const Command& command, const AppHandle& handle, std::string name, json::value args,
                                    std::chrono::seconds limit) {
  PageCall p(std::move(name), std::move(args));
  run_command(command, handle, std::move(p.call));
  return p.wait(limit);
}

}  // namespace corvella::test
