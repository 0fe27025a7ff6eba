#pragma once
// The user's model servers: the two built-in ones on this computer (Ollama and LM Studio) and the
// servers the user added, kept in the "servers" section, each with an optional key that is stored
// locked in the keys section under "server:<id>". Nothing is kept in memory: every use reads anew.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands.h"
#include "store/store.h"

namespace corvella::local {

struct ModelServer {
  std::string id;  // the built-in servers' ids are their urls
  std::string name;
  std::string url;  // normal form; the model list is at url + "/models"
  bool built_in = false;
};

// The built-in servers, then the saved ones in stored order; entries that are not {id, name, url}
// texts are passed over.
std::vector<ModelServer> model_servers(Store& store);

// The server's key: none for a built-in server, nor when none was saved or it cannot be unlocked.
std::optional<std::string> server_key(Store& store, const ModelServer& server);

// [{id, name, url, builtIn, key}], with key the saved key's shown end, or null.
json::array servers_answer(Store& store);

// The changes, each answering the new servers answer or the sentence that refused them.
Result<json::value> add_server(Store& store, std::string_view name, std::string_view url, std::string_view key);
Result<json::value> remove_server(Store& store, std::string_view id);

// The commands "servers", "server_add" {name, url, key} and "server_remove" {id}.
asio::awaitable<Result<json::value>> servers_command(Context& ctx);
asio::awaitable<Result<json::value>> server_add_command(Context& ctx);
asio::awaitable<Result<json::value>> server_remove_command(Context& ctx);

}  // namespace corvella::local
