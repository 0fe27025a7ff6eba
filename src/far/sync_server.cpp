#include "far/sync_server.h"

#include <algorithm>
#include <mutex>

#include "far/peer_calls.h"
#include "far/sync_pool.h"
#include "remote/origins.h"
#include "sync/records.h"
#include "util/asio_frames.h"

namespace corvella::far {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t page_default = 300, page_most = 1000;

Answer error_reply(unsigned status, std::string text) {
  return json_reply(status, json::object{{"error", std::move(text)}});
}

// The bytes of one part with the whole file's size, and no content type.
Answer part_reply(sync::FilePart part) {
  Answer out = secure_answer(200, "", std::move(part.bytes), nullptr, {});
  out.erase(beast_http::field::content_type);
  out.set("x-size", std::to_string(part.size));
  return out;
}

// Where the caller's phone page is served, as it says in its hello; the list is written only when that
// changed.
void learn_pages(sync::Sync& sync, const std::string& id, std::vector<std::string> pages) {
  std::lock_guard hold(sync.device_list_lock);
  for (auto& peer : sync.device_list.peers) {
    if (peer.id != id || peer.kind == "browser" || peer.pages == pages) continue;
    peer.pages = std::move(pages);
    sync::save_devices(sync);
    return;
  }
}

}  // namespace

SyncAsk read_sync_ask(const json::value& body) {
  SyncAsk ask;
  const auto* o = body.if_object();
  if (!o) return ask;
  auto count = [o](std::string_view key) { return sync::whole_count(o->if_contains(key)); };
  auto text = [o](std::string_view key) {
    const json::value* v = o->if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  ask.since = count("since").value_or(0);
  ask.limit = std::clamp<std::uint64_t>(count("limit").value_or(page_default), 1, page_most);
  ask.from = count("from").value_or(0);
  ask.k = text("k");
  ask.h = text("h");
  return ask;
}

asio::awaitable<Answer> sync_server(std::shared_ptr<sync::Sync> sync, std::string what, http::Headers headers,
                                    std::string body) {
  // Phones and browser pages are never found, so their tokens are answered as an unknown one's.
  auto token = sync::bearer_token(headers);
  auto caller = token ? sync::find_computer_by_token(*sync, *token) : std::nullopt;
  if (!caller) co_return error_reply(401, "Not paired");
  if (!caller->may.sync) {
    auto [id, name] = sync::this_device(*sync);
    co_return error_reply(403, "Sync with " + caller->name + " is turned off on " + name + ".");
  }
  auto parsed = parse_json(body);
  const SyncAsk ask = read_sync_ask(parsed ? *parsed : json::value(nullptr));

  if (what == "hello") {
    auto [id, name] = sync::this_device(*sync);
    json::array busy;
    {
      std::lock_guard hold(sync->busy_here_lock);
      for (const auto& chat : sync->busy_here) busy.emplace_back(chat);
    }
    // Under the index lock, which a page being made holds: counted on the pool, not on the network's thread.
    auto waiting = co_await on_sync_pool(sync, [&] { return sync::count_changes_since(*sync, ask.since, caller->id); });
    if (!waiting) co_return error_reply(503, waiting.error());
    if (const auto* said = parsed && parsed->is_object() ? &parsed->get_object() : nullptr; said && said->contains("http"))
      learn_pages(*sync, caller->id, learned_pages(said->if_contains("http"), said->if_contains("https")));
    json::object answer{{"id", id}, {"name", name}, {"busy", std::move(busy)}, {"waiting", *waiting}};
    for (auto& item : pages_to_tell(*sync)) answer[item.key()] = item.value();
    co_return json_reply(200, std::move(answer));
  }
  if (what == "changes") {
    {
      std::lock_guard hold(sync->device_list_lock);
      auto& peers = sync->device_list.peers;
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      auto it = std::ranges::find_if(peers, [&](const sync::Peer& p) { return p.id == caller->id; });
      if (it != peers.end()) it->sent = ask.since;
    }
    auto page = co_await on_sync_pool(sync, [&] { return sync::serve_changes_text(*sync, ask.since, ask.limit); });
    // A page that failed is said as a failure: an empty answer would pass for "up to date" over there.
    if (!page)
      co_return error_reply(500, "The changes could not be read on " + sync::this_device(*sync).second + ".");
    co_return secure_answer(200, "application/json", std::move(*page), nullptr, {});
  }
  if (what == "file") {
    auto part = co_await on_sync_pool(sync, [&] { return sync::serve_file(*sync, ask.k, ask.h, ask.from); });
    if (!part || !*part) co_return error_reply(404, "Not here");
    co_return part_reply(std::move(**part));
  }
  if (what == "poke") {
    sync->wake.notify();
    co_return json_reply(200, json::object{});
  }
  co_return error_reply(404, "No such thing");
}

SyncRoute sync_route(const std::shared_ptr<sync::Sync>& sync) {
  return [sync](std::string what, http::Headers headers, std::string body) {
    return sync_server(sync, std::move(what), std::move(headers), std::move(body));
  };
}

}  // namespace corvella::far
