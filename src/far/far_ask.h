#pragma once
// A chat pane whose answer is worked out on another paired computer: the chat's pictures go there
// once, the run request is sent (again while it may have got lost), and the run's news is followed by
// long poll, with its pictures fetched here and its cards registered, until the run's end arrives.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "core/commands.h"
#include "far/far.h"
#include "far/peer_calls.h"

namespace corvella::far {

// What an answer that runs elsewhere ends with when a far call failed for good.
json::value far_error_end(const PeerFailure& failure);

struct FarAnswer {
  std::string peer;
  std::string run;
  std::string pane;
  json::object body;  // the run request
  bool resume = false;
};

// The run request body in its key order, and the answer record, from the page's arguments.
FarAnswer far_answer_of(const json::value& on, std::string pane, const json::value& pick, const json::value& messages,
                        bool use_key, const std::optional<std::string>& approve);

// Follows one answer on the other computer to its end, handing each news item on through `relay`.
boost::asio::awaitable<json::value> follow_far_answer(FarAnswer answer, std::string name, StopRef cancel,
                                                      engines::NewsFn relay, std::shared_ptr<Far> far);

// Registers the answer in the Far state, follows it, cleans its entries and sends its end.
boost::asio::awaitable<void> far_ask_task(FarAnswer answer, engines::NewsFn relay, std::shared_ptr<Far> far);

// The `far_ask` command {on, pane, pick, messages, useKey, approve}: starts the task, answers null.
boost::asio::awaitable<Result<json::value>> far_ask(Context& ctx);

}  // namespace corvella::far
