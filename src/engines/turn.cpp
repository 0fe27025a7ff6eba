#include "engines/turn.h"

#include "shell/commands.h"

namespace corvella::engines {

// The engines and the HTTP API answers come next; until then every turn says so.
asio::awaitable<Result<>> run_engine_turn(std::shared_ptr<App>, TurnRequest) { co_return fail(not_built_text); }

asio::awaitable<Result<>> api_key_answer(std::shared_ptr<App>, TurnRequest) { co_return fail(not_built_text); }

}  // namespace corvella::engines
