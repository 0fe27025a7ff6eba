#pragma once
// How an answer's progress reaches the pages. Everything that sends news for one question holds a
// `NewsFn`: the reply sink that turns {pane, news} and {pane, end} payloads into the "reply" event, and
// the pane's news forwarder that wraps bare news items with the pane id (answer.h makes it).
// A NewsFn may be called from several threads at once; copies share what they capture.
#include <functional>

#include "util/json.h"

namespace corvella::engines {

using NewsFn = std::function<void(const json::value&)>;

// Sends one news item when there is anyone to send it to.
inline void send(const NewsFn& news, const json::value& item) {
  if (news) news(item);
}

}  // namespace corvella::engines
