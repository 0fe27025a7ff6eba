/*
 * Tries out a model server and builds the model list's entries for the servers. A test settles
 * which server and key are meant, lists the models, finds out which kind of server it is, and then
 * gathers a line about context size for the first few models. Each step needs the result of the
 * one before, and a failure in the first two ends the test with its sentence, while later failures
 * only leave out memory lines. The model list part asks all servers together and passes over those
 * that fail. Store reads go through the runtime's blocking runner.
 */
#include "local/server_test.h"


#include "core/app_state.h"
#include "local/address.h"
#include "util/all_of.h"
#include "util/asio_frames.h"
#include "util/text.h"

namespace corvella::local {

namespace {

using namespace std::chrono_literals;

// Limits the time a test can take: on Ollama each of these models may cost one more request of up
// to 2 seconds, made one after another, so 16 seconds at the worst.
constexpr std::size_t models_with_memory = 8;

// The context a model gets when loaded, from the "num_ctx" line of Ollama's parameters text.
std::optional<std::uint64_t> num_ctx_of(const json::value& shown) {
  auto parameters = text_member(shown, "parameters");
  if (!parameters) return std::nullopt;
  std::string_view rest = *parameters;
  while (!rest.empty()) {
    // On the last line `nl` is npos: substr then takes the whole rest, and `rest` becomes empty,
    // which ends the loop.
    auto nl = rest.find('\n');
    std::string_view line = trim_white_space(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("num_ctx")) continue;
    // 7 is the length of "num_ctx". "num_ctx 4096" leaves "4096"; a longer name such as "num_ctx_x
    // 5" leaves "_x 5", fails the digit test below and is passed over.
    std::string_view number = trim_white_space(line.substr(7));
    if (number.starts_with('+')) number.remove_prefix(1);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::uint64_t n = 0;
    bool overflow = false;
    for (char c : number) {
      // Up to this bound n * 10 + 9 still fits in 64 bits. Past it the number is given up, which
      // also drops the very few largest values that would fit. The unsigned n may wrap from then
      // on without harm, as it is not returned, and the search goes on with the next line.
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
    // The part before the dot varies with the model's architecture, so only the ending is
    // compared. The first match decides: if its value is not a whole count, no later member is
    // tried.
    if (!std::string_view(name).ends_with(".context_length")) continue;
    if (value.is_uint64()) return value.get_uint64();
    if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
    return std::nullopt;
  }
  return std::nullopt;
}

// A running size hides the size when loaded. 8192 running with a maximum of 131072 gives "8k
// running, up to 128k"; a maximum alone gives "up to 128k", and no value at all gives an empty
// text.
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

// Reads the store for both the list and the key, so call it from within run_blocking, as
// tested_server does.
std::optional<ServerAndKey> listed_server(Store& store, std::string_view id) {
  for (auto& s : model_servers(store))
    if (s.id == id) return ServerAndKey{s, server_key(store, s)};
  return std::nullopt;
}

// The memory line of each of the first models that the server's own answer tells something of.
asio::awaitable<json::object> memory_of(ModelServer server, std::optional<std::string> key,
                                        std::vector<std::string> names, Kind kind, std::optional<json::value> listing) {
  json::object memory;
  // `listing` is dereferenced without a check below: it must hold a value whenever `kind` is not
  // none, which server_kind ensures.
  for (std::size_t i = 0; i < names.size() && i < models_with_memory && kind != Kind::none; ++i) {
    const std::string& name = names[i];
    std::optional<std::uint64_t> running, when_loaded, max;
    if (kind == Kind::ollama) {
      auto state = ollama_load_state(*listing, name);
      // A state is also present for a model that is not loaded, so /api/show is still asked for
      // its sizes. It is missing only when the listing has no "models" array.
      if (state) {
        running = state->running_ctx;
        json::value body = json::object{{"model", name}};
        auto shown = co_await server_call(server, "/api/show", std::move(body), key, 2s);
        if (shown) {
          max = max_ctx_of(*shown);
          when_loaded = num_ctx_of(*shown);
        }
      }
    } else if (auto state = lmstudio_load_state(*listing, name)) {
      // The one listing already holds all that is used here, so LM Studio costs no request per
      // model, and `when_loaded` stays empty.
      running = state->running_ctx;
      max = state->max_ctx;
    }
    // Models of which nothing is known get no member at all, not an empty text.
    if (auto text = memory_text(running, when_loaded, max); !text.empty()) memory[name] = text;
  }

  co_return memory;
}

// The server being tested and its key: a listed one by id, or the typed address with the typed key.
asio::awaitable<Result<ServerAndKey>> tested_server(std::shared_ptr<App> app, std::optional<std::string> id,
                                                    std::optional<std::string> url, std::optional<std::string> key) {
  // An id wins over a typed address, and the url and key passed with it are ignored. The lambda
  // may capture by reference because this frame waits until it has run.
  if (id) {
    auto found = co_await app->runtime->run_blocking([&] { return listed_server(*app->store, *id); });
    if (!found) co_return fail("That server is not in the list any more");
    co_return std::move(*found);
  }
  // A missing url is checked as an empty one, so the address check decides what is answered.
  auto address = check_server_address(url.value_or(""));
  if (!address) co_return fail(address.error());
  std::optional<std::string> typed;
  // `trimmed` is a view into `key`, so the text is copied before it is returned. A key of blanks
  // alone counts as no key.
  if (std::string_view trimmed = key ? trim_white_space(*key) : std::string_view(); !trimmed.empty())
    typed = std::string(trimmed);
  // The placeholder name becomes the start of the failure sentences, as in "The server did not
  // accept the key". The id is empty since the server is not in the list.
  co_return ServerAndKey{ModelServer{"", "The server", *address, false}, std::move(typed)};
}

// Which kind of server answers its own call, with that call's answer.
asio::awaitable<std::pair<Kind, std::optional<json::value>>> server_kind(ModelServer server,
                                                                         std::optional<std::string> key) {
  // Any JSON in a successful answer to /api/ps settles on Ollama, whatever its shape;
  // /api/v0/models is asked only after that fails. With neither, the kind is none and the listing
  // empty.
  auto ps = co_await server_call(server, "/api/ps", std::nullopt, key, 2s);
  if (ps) co_return std::pair{Kind::ollama, std::move(ps)};
  auto models = co_await server_call(server, "/api/v0/models", std::nullopt, key, 2s);
  co_return std::pair{models ? Kind::lmstudio : Kind::none, std::move(models)};
}

json::value test_answer(const std::vector<std::string>& names, std::chrono::steady_clock::duration took,
                        json::object memory) {
  json::array models;
  for (const auto& n : names) models.emplace_back(n);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  return json::object{{"models", std::move(models)},
                      {"ms", static_cast<std::uint64_t>(std::max<std::int64_t>(0, ms))},
                      {"memory", std::move(memory)}};
}

}  // namespace

asio::awaitable<Result<json::value>> server_test(std::shared_ptr<App> app, std::optional<std::string> id,
                                                 std::optional<std::string> url, std::optional<std::string> key) {
  auto tested = co_await tested_server(std::move(app), std::move(id), std::move(url), std::move(key));
  if (!tested) co_return fail(tested.error());
  auto started = std::chrono::steady_clock::now();
  auto names = co_await server_models(tested->first, tested->second, 6s);
  if (!names) co_return fail(names.error());
  // Taken before the kind and memory requests, so "ms" covers the model list alone, without the
  // key lookup or the probing.
  auto took = std::chrono::steady_clock::now() - started;
  auto kind = co_await server_kind(tested->first, tested->second);
  auto memory = co_await memory_of(tested->first, tested->second, *names, kind.first, std::move(kind.second));
  co_return test_answer(*names, took, std::move(memory));
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> server_test_command(Context& ctx) {
  auto app = ctx.state<App>();
  co_return co_await server_test(app, ctx.optional_text("id"), ctx.optional_text("url"), ctx.optional_text("key"));
}

// A failure gives an empty array and its sentence is dropped, so a server that is switched off
// simply adds nothing to the list. The id joins server and model with "#", the form
// local_model_turn takes.
asio::awaitable<json::array> local_model_group(ModelServer server, std::optional<std::string> key) {
  auto names = co_await server_models(server, key, 2s);
  json::array out;
  if (!names) co_return out;
  for (const auto& n : *names)
    out.emplace_back(json::object{{"id", server.id + "#" + n},
                                  {"name", n},
                                  {"note", server.built_in ? "Free, runs on this computer" : "On " + server.name},
                                  {"server", server.built_in ? std::string("This computer") : server.name},
                                  {"levels", json::array()},
                                  {"level", nullptr}});
  co_return out;
}

asio::awaitable<json::array> local_model_group(std::shared_ptr<App> app, ModelServer server) {
  // Only the key needs the store, so only that goes to the blocking runner; the request itself is
  // awaited.
  auto key = co_await app->runtime->run_blocking([&] { return server_key(*app->store, server); });
  co_return co_await local_model_group(server, key);
}

asio::awaitable<json::array> local_models(std::shared_ptr<App> app) {
  auto servers = co_await app->runtime->run_blocking([&] {
    std::vector<std::pair<ModelServer, std::optional<std::string>>> out;
    for (auto& s : model_servers(*app->store)) {
      // The key must be read before `s` is moved into the pair, as server_key still needs its id.
      auto key = server_key(*app->store, s);
      out.emplace_back(std::move(s), std::move(key));
    }
    return out;
  });
  std::vector<asio::awaitable<json::array>> asks;
  asks.reserve(servers.size());
  // An awaitable does not start until it is awaited, so this loop only collects them and all_of
  // sets them going. Each holds its own copy of server and key.
  for (const auto& [server, key] : servers) asks.push_back(local_model_group(server, key));
  auto groups = co_await all_of(std::move(asks));
  json::array out;
  for (auto& group : groups) {
    // A group that ended without a value is left out, so one failing server does not cost the
    // others their entries.
    if (!group.value) continue;
    for (auto& entry : *group.value) out.push_back(std::move(entry));
  }
  co_return out;
}

}  // namespace corvella::local
