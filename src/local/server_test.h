#pragma once
// The server test of the Model servers page, and the model servers' entries of the model list's
// "Local" group.
#include <memory>

#include "core/commands.h"
#include "local/models.h"

namespace corvella {
struct App;
}

namespace corvella::local {

// {models, ms, memory} for a listed server (by id, with its saved key) or an address being tried
// (url and key as typed; nothing is stored), or the first failure's sentence.
asio::awaitable<Result<json::value>> server_test(std::shared_ptr<App> app, std::optional<std::string> id,
                                                 std::optional<std::string> url, std::optional<std::string> key);

// The "server_test" command {id?, url?, key?}.
asio::awaitable<Result<json::value>> server_test_command(Context& ctx);

// One entry {id: "<server id>#<model>", name, note, server, levels: [], level: null} per model of the
// server, in its order; none when it does not list them within 2 seconds.
asio::awaitable<json::array> local_model_group(ModelServer server, std::optional<std::string> key);
asio::awaitable<json::array> local_model_group(std::shared_ptr<App> app, ModelServer server);

// The entries of every listed server, asked all at the same time, server by server in list order.
asio::awaitable<json::array> local_models(std::shared_ptr<App> app);

}  // namespace corvella::local
