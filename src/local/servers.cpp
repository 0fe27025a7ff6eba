/*
 * Keeps the list of model servers in the store and answers the page's commands on it. Reading puts
 * the fixed local servers before the saved ones, and the checks for duplicates and for removal go
 * through that same combined list. Keys lie apart from the list, tied to it only by an entry name
 * made from the server's id, so adding and removing each touch two places and their order matters.
 * Each successful change ends by reading the store again for its answer. The commands run this
 * store work through the runtime's blocking runner.
 */
#include "local/servers.h"

#include <algorithm>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "core/app_state.h"
#include "local/address.h"
#include "store/keys.h"
#include "util/text.h"

namespace corvella::local {

namespace {

constexpr std::string_view section = "servers";

// Saving, reading, showing and removing a key all use this name; with another prefix, keys already
// saved would no longer be found.
std::string key_entry_name(std::string_view id) { return "server:" + std::string(id); }

// Allows the visible ASCII characters only, so no space, line break or control character can get
// into the Authorization header the key is sent in. An empty key passes, so add_server tests for
// that itself.
bool looks_like_key(std::string_view key) {
  if (key.size() > 2000) return false;
  for (char c : key)
    if (c < '!' || c > '~') return false;
  return true;
}

std::string new_server_id() {
  std::string hex = boost::uuids::to_string(boost::uuids::random_generator()());
  std::erase(hex, '-');
  // A UUID without its hyphens has 32 hex digits, of which the first ten are kept. The id contains
  // no "#", so it stays distinct from the model name in "<server id>#<model>".
  return "s" + hex.substr(0, 10);
}

}  // namespace

std::vector<ModelServer> model_servers(Store& store) {
  std::vector<ModelServer> out{
      {"http://127.0.0.1:11434/v1", "Ollama", "http://127.0.0.1:11434/v1", true},
      {"http://127.0.0.1:1234/v1", "LM Studio", "http://127.0.0.1:1234/v1", true},
  };
  // A missing section, or a "list" that is not an array, leaves just the built-in servers and is
  // not reported.
  auto saved = store_read(store, section);
  const json::value* list = saved ? member(*saved, "list") : nullptr;
  if (!list || !list->is_array()) return out;
  for (const auto& item : list->get_array()) {
    auto id = text_member(item, "id"), name = text_member(item, "name"), url = text_member(item, "url");
    if (id && name && url) out.push_back({std::string(*id), std::string(*name), std::string(*url), false});
  }
  return out;
}

std::optional<std::string> server_key(Store& store, const ModelServer& server) {
  // Returns before the store is read, so requests to the built-in servers carry no Authorization
  // header.
  if (server.built_in) return std::nullopt;
  return read_saved_key(store, key_entry_name(server.id));
}

json::array servers_answer(Store& store) {
  // The keys section is read once for all servers. Only an entry's "end" goes into the answer, not
  // the stored key itself.
  json::value keys = store_read(store, "keys").value_or(nullptr);
  json::array out;
  for (const auto& s : model_servers(store)) {
    const json::value* entry = member(keys, key_entry_name(s.id));
    const json::value* end = entry ? member(*entry, "end") : nullptr;
    out.emplace_back(json::object{{"id", s.id},
                                  {"name", s.name},
                                  {"url", s.url},
                                  {"builtIn", s.built_in},
                                  {"key", end ? *end : json::value(nullptr)}});
  }
  return out;
}

// All checks come before the first write, so refused input changes nothing in the store.
Result<json::value> add_server(Store& store, std::string_view typed_name, std::string_view typed_url,
                               std::string_view typed_key) {
  std::string_view name = trim_white_space(typed_name);
  if (name.empty() || char_count(name) > 60) return fail("Give the server a short name");
  auto url = check_server_address(typed_url);
  if (!url) return fail(url.error());
  std::string_view key = trim_white_space(typed_key);
  if (!key.empty() && !looks_like_key(key)) return fail("That does not look like an API key");
  // Compares the checked form of the address, not the typed one, and covers the built-in servers
  // too.
  for (const auto& s : model_servers(store))
    if (s.url == *url) return fail("That server is already in the list");
  std::string id = new_server_id();
  if (!key.empty()) {
    // Four characters of a key of eight or fewer would give half of it away: such a key shows none.
    std::string end = key.size() > 8 ? last_chars(key, 4) : std::string();
    // The key is saved before the server is listed: if that fails, the return here keeps a server
    // from being listed without the key typed for it.
    if (auto saved = save_locked_key(store, key_entry_name(id), key, end); !saved) return fail(saved.error());
  }
  // Carries the reason out of the lambda, which can itself only return false. It is looked at
  // before `written` so that a failed copy is reported with its own error.
  Result<> kept;
  auto written = change_section(store, section, [&](json::object& servers) {
    json::value* list = servers.if_contains("list");
    if (!list) {
      list = &(servers["list"] = json::array());
    } else if (!list->is_array()) {
      // A list of another shape is the user's to look at: it is kept in a copy, then a new one begun.
      kept = keep_aside(store, section);
      // Without a copy the old value must not be overwritten, so the change stops here.
      if (!kept) return false;
      *list = json::array();
    }
    // Added at the end, so the new server also comes last in the list shown.
    list->get_array().emplace_back(json::object{{"id", id}, {"name", name}, {"url", *url}});
    return true;
  });
  if (!kept) return fail(kept.error());
  if (!written) return fail(written.error());
  return servers_answer(store);
}

Result<json::value> remove_server(Store& store, std::string_view id) {
  bool listed = false;
  // Built-in and unknown ids both leave `listed` false and get the same refusal.
  for (const auto& s : model_servers(store)) listed = listed || (!s.built_in && s.id == id);
  if (!listed) return fail("That server cannot be removed");
  auto written = change_section(store, section, [&](json::object& servers) {
    json::value* list = servers.if_contains("list");
    if (!list || !list->is_array()) return false;
    auto& items = list->get_array();
    // Removes each entry with this id, should the stored list hold it more than once; the order of
    // the others is kept.
    items.erase(std::remove_if(items.begin(), items.end(),
                               [&](const json::value& item) { return text_member(item, "id") == id; }),
                items.end());
    return true;
  });
  if (!written) return fail(written.error());
  // The server is gone whatever becomes of its key; a key left behind is never used, since no server
  // has its name, and the page must show the list as it now is.
  (void)remove_saved_key(store, key_entry_name(id));
  return servers_answer(store);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> servers_command(Context& ctx) {
  auto app = ctx.state<App>();
  // The lambda's references to `app` and `ctx` stay good because this coroutine is suspended until
  // the work is done.
  co_return co_await ctx.app()->runtime.run_blocking(
      [&]() -> Result<json::value> { return json::value(servers_answer(*app->store)); });
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> server_add_command(Context& ctx) {
  auto app = ctx.state<App>();
  co_return co_await ctx.app()->runtime.run_blocking([&]() -> Result<json::value> {
    // Missing fields are left to ctx.text; blank or unusable values are refused in add_server.
    return add_server(*app->store, ctx.text("name"), ctx.text("url"), ctx.text("key"));
  });
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> server_remove_command(Context& ctx) {
  auto app = ctx.state<App>();
  co_return co_await ctx.app()->runtime.run_blocking(
      [&]() -> Result<json::value> { return remove_server(*app->store, ctx.text("id")); });
}

}  // namespace corvella::local
