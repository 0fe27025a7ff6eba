#pragma once
// Handing a chat's plain question to Buzz when the pane has screen help on: Buzz's model, how a Claude
// model of it is paid, who answers, the recent chat as history, and the run's outcome as news and the
// answer's end. When Buzz's model cannot start, the chat's own model answers and the chat says so.
#include <optional>
#include <string>
#include <vector>

#include "core/commands.h"
#include "core/news.h"
#include "core/records.h"
#include "core/runtime.h"

namespace corvella {
struct App;
}

namespace corvella::engines {

// "User: text" or "You: text" with white space folded to single spaces and the text cut at 300
// characters; nothing for a message without text.
std::optional<std::string> transcript_lines(const Message& message);

// The lines of the (at most four) messages before the last, one line feed between them.
std::string buzz_history(const std::vector<Message>& messages);

// The end of the answer, or nothing when the chat's own model is to answer. `task` is the trimmed text
// of the last message.
asio::awaitable<std::optional<json::object>> hand_to_buzz(std::string pane, std::vector<Message> messages,
                                                          std::string task, std::shared_ptr<App> app, NewsFn sink);

// buzz_run {pane, task}: one task for Buzz in a chat whose screen help is on, outside the chat's
// messages. Answers {finished, why, steps, reports, mode, model, starts}, or the run's failure.
asio::awaitable<Result<json::value>> buzz_run(Context& ctx);

}  // namespace corvella::engines
