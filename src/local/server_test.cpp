#include "local/server_test.h"

#include <boost/asio/experimental/parallel_group.hpp>

#include "local/address.h"
#include "shell/app_state.h"
#include "util/text.h"

namespace corvella::local {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t models_with_memory = 8;

// The context a model gets when loaded, from the "num_ctx" line of Ollama's parameters text.
std::optional<std::uint64_t> num_ctx_of(const json::value& shown) {
  auto parameters = text_member(shown, "parameters");
  if (!parameters) return std::nullopt;
  std::string_view rest = *parameters;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = trim_white_space(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("num_ctx")) continue;
    std::string_view number = trim_white_space(line.substr(7));
    if (number.starts_with('+')) number.remove_prefix(1);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::uint64_t n = 0;
    bool overflow = false;
    for (char c : number) {
      if (n > (UINT64_MAX - 9) / 10) overflow = true;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!overflow) return n;
  }
  return std::nullopt;
}

// The largest context, from the first "*.context_length" of Ollama's model info.
std::optional<std::uint64_t> max_ctx_of(const json::value& shown) {
  const json::value* info = member(shown, "model_info");
  if (!info || !info->is_object()) return std::nullopt;
  for (const auto& [name, value] : info->get_object()) {
    if (!std::string_view(name).ends_with(".context_length")) continue;
    if (value.is_uint64()) return value.get_uint64();
    if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
    return std::nullopt;
  }
  return std::nullopt;
}

std::string memory_text(std::optional<std::uint64_t> running, std::optional<std::uint64_t> when_loaded,
                        std::optional<std::uint64_t> max) {
  std::string out;
  if (running) out = context_label(*running) + " running";
  else if (when_loaded) out = context_label(*when_loaded) + " when loaded";
  if (max) out += (out.empty() ? "" : ", ") + ("up to " + context_label(*max));
  return out;
}

// Which of the two known kinds of server answered its own call.
enum class Kind : std::uint8_t { none, ollama, lmstudio };

using ServerAndKey = std::pair<ModelServer, std::optional<std::string>>;

std::optional<ServerAndKey> listed_server(Store& store, std::string_view id) {
  for (auto& s : model_servers(store))
    if (s.id == id) return ServerAndKey{s, server_key(store, s)};
  return std::nullopt;
}

// The memory line of each of the first models that the server's own answer tells something of.
asio::awaitable<json::object> memory_of(const ModelServer& server, const std::optional<std::string>& key,
                                        const std::vector<std::string>& names, Kind kind,
                                        const std::optional<json::value>& listing) {
  json::object memory;
  for (std::size_t i = 0; i < names.size() && i < models_with_memory && kind != Kind::none; ++i) {
    const std::string& name = names[i];
    std::optional<std::uint64_t> running, when_loaded, max;
    if (kind == Kind::ollama) {
      auto state = ollama_load_state(*listing, name);
      if (state) {
        running = state->running_ctx;
        json::value body = json::object{{"model", name}};
        auto shown = co_await server_call(server, "/api/show", &body, key, 2s);
        if (shown) {
          max = max_ctx_of(*shown);
          when_loaded = num_ctx_of(*shown);
        }
      }
    } else if (auto state = lmstudio_load_state(*listing, name)) {
      running = state->running_ctx;
      max = state->max_ctx;
    }
    if (auto text = memory_text(running, when_loaded, max); !text.empty()) memory[name] = text;
  }

  co_return memory;
}

}  // namespace

asio::awaitable<Result<json::value>> server_test(Runtime& runtime, Store& store, const std::optional<std::string>& id,
                                                 const std::optional<std::string>& url,
                                                 const std::optional<std::string>& typed_key) {
  ModelServer server;
  std::optional<std::string> key;
  if (id) {
    auto found = co_await runtime.run_blocking([&] { return listed_server(store, *id); });
    if (!found) co_return fail("That server is not in the list any more");
    server = std::move(found->first);
    key = std::move(found->second);
  } else {
    auto address = check_server_address(url.value_or(""));
    if (!address) co_return fail(address.error());
    server = {"", "The server", *address, false};
    if (typed_key) {
      std::string_view trimmed = trim_white_space(*typed_key);
      if (!trimmed.empty()) key = std::string(trimmed);
    }
  }

  auto started = std::chrono::steady_clock::now();
  auto names = co_await server_models(server, key, 6s);
  if (!names) co_return fail(names.error());
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

  Kind kind = Kind::none;
  auto listing = co_await server_call(server, "/api/ps", nullptr, key, 2s);
  if (listing) {
    kind = Kind::ollama;
  } else {
    listing = co_await server_call(server, "/api/v0/models", nullptr, key, 2s);
    if (listing) kind = Kind::lmstudio;
  }

  json::object memory = co_await memory_of(server, key, *names, kind, listing);

  json::array models;
  for (auto& n : *names) models.emplace_back(n);
  co_return json::value(json::object{{"models", std::move(models)},
                                     {"ms", static_cast<std::uint64_t>(std::max<std::int64_t>(0, took.count()))},
                                     {"memory", std::move(memory)}});
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> server_test_command(Context& ctx) {
  auto app = ctx.state<App>();
  co_return co_await server_test(ctx.app()->runtime, *app->store, ctx.optional_text("id"), ctx.optional_text("url"),
                                 ctx.optional_text("key"));
}

asio::awaitable<json::array> local_model_group(const ModelServer& server, const std::optional<std::string>& key) {
  auto names = co_await server_models(server, key, 2s);
  json::array out;
  if (!names) co_return out;
  for (const auto& n : *names)
    out.emplace_back(json::object{{"id", server.id + "#" + n},
                                  {"name", n},
                                  {"note", server.built_in ? "Free, runs on this PC" : "On " + server.name},
                                  {"server", server.built_in ? std::string("This PC") : server.name},
                                  {"levels", json::array()},
                                  {"level", nullptr}});
  co_return out;
}

asio::awaitable<json::array> local_model_group(Runtime& runtime, Store& store, const ModelServer& server) {
  auto key = co_await runtime.run_blocking([&] { return server_key(store, server); });
  co_return co_await local_model_group(server, key);
}

asio::awaitable<json::array> local_models(Runtime& runtime, Store& store) {
  auto servers = co_await runtime.run_blocking([&] {
    std::vector<std::pair<ModelServer, std::optional<std::string>>> out;
    for (auto& s : model_servers(store)) {
      auto key = server_key(store, s);
      out.emplace_back(std::move(s), std::move(key));
    }
    return out;
  });
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, local_model_group(servers[0].first, servers[0].second), asio::deferred));
  std::vector<Op> asks;
  for (const auto& [server, key] : servers) asks.push_back(asio::co_spawn(ex, local_model_group(server, key), asio::deferred));
  auto [order, errors, groups] = co_await asio::experimental::make_parallel_group(std::move(asks))
                                     .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  json::array out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (errors[i]) continue;
    for (auto& entry : groups[i]) out.push_back(std::move(entry));
  }
  co_return out;
}

}  // namespace corvella::local
