#pragma once
// The question commands: `ask` starts one task for a pane's question and answers null at once; the task
// sends the answer's news and ends it with exactly one {"pane", "end"} payload, whatever happens.
// `stop` ends a pane's running answer early (it then ends with "Stopped"); `probe` exists only in test
// builds.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/commands.h"
#include "engines/answer.h"

namespace corvella::engines {

asio::awaitable<Result<json::value>> ask(Context& ctx);
Result<json::value> stop(Context& ctx);
asio::awaitable<Result<json::value>> probe(Context& ctx);

// The trimmed text of a question that Buzz, the screen assistant, answers instead of the chat's model:
// the last message is the user's, has no attached files and some text, and the pane has screen help on.
std::optional<std::string> question_for_buzz(const std::vector<Message>& messages, bool screen_on);

// Everything after the command: who answers, then the end through the sink.
asio::awaitable<void> question_task(std::shared_ptr<App> app, NewsFn sink, Question question,
                                    Answerers answerers = {});

// The approval mode ("ask" unless given) and the user's last words for the pane's tool calls, and for
// "auto" two reviewers made ready.
void set_question_approval(const std::shared_ptr<App>& app, std::string_view pane, const std::vector<Message>& messages,
                           const std::optional<std::string>& approve);

// Stops the pane's tool calls and its running engine turn.
void stop_pane(App& app, std::string_view pane);

}  // namespace corvella::engines
