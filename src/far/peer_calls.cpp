#include "far/peer_calls.h"

#include <algorithm>
#include <mutex>

#include "far/peer_address.h"

namespace corvella::far {

namespace asio = boost::asio;

namespace {

constexpr auto connect_limit = std::chrono::seconds(4);
constexpr auto request_limit = std::chrono::seconds(120);
// A sync call whose other end sends nothing for this long fails: a computer that left the network while
// a connection to it was kept open would otherwise hold the sync loop for the whole request limit.
constexpr auto sync_silence_limit = std::chrono::seconds(10);

PeerFailure refusal(std::string text) { return {PeerFailure::Kind::refusal, std::move(text), false}; }
PeerFailure unreachable(std::string text, bool may_have_arrived) {
  return {PeerFailure::Kind::unreachable, std::move(text), may_have_arrived};
}

// A request that got no answer: refused at the port, never connected, or lost after connecting.
PeerFailure send_failure(const http::Response& r, const std::string& name) {
  if (r.reach == http::Reach::refused)
    return unreachable(name + " is not answering. It is on, but Corvella is not open there, or its switch on the "
                              "Devices page is off.",
                       false);
  return unreachable(name + " is not answering. It may be off or asleep, or Tailscale may be off on it.",
                     r.reach == http::Reach::connected);
}

std::optional<std::string> error_text(const json::value& value) {
  if (!value.is_object()) return std::nullopt;
  auto text = text_member(value, "error");
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace

http::Options peer_client(std::string url, std::string_view token, const json::value& body,
                          std::optional<std::chrono::milliseconds> limit, std::size_t most) {
  http::Options o;
  o.method = "POST";
  o.url = std::move(url);
  if (!token.empty()) o.headers.emplace_back("authorization", "Bearer " + std::string(token));
  o.headers.emplace_back("content-type", "application/json");
  o.body = to_json(body);
  o.connect_timeout = connect_limit;
  o.total_timeout = limit.value_or(std::chrono::milliseconds(request_limit));
  o.use_proxy = false;
  o.body_limit = most;
  return o;
}

std::optional<sync::Peer> far_peer_by_id(sync::Sync& sync, std::string_view id) {
  std::lock_guard hold(sync.device_list_lock);
  const auto& peers = sync.device_list.peers;
  auto it = std::ranges::find_if(peers, [&](const sync::Peer& p) { return p.id == id && p.kind != "browser"; });
  if (it == peers.end()) return std::nullopt;
  return *it;
}

asio::awaitable<std::expected<json::value, PeerFailure>> call_far_peer(std::chrono::milliseconds limit,
                                                                       std::shared_ptr<Far> far, std::string peer_id,
                                                                       std::string what, json::value body) {
  auto peer = far->sync ? far_peer_by_id(*far->sync, peer_id) : std::nullopt;
  if (!peer)
    co_return std::unexpected(
        refusal("That computer is not paired any more. Pick where this chat works under the message box."));
  auto url = co_await resolve_peer_address(peer->addr, "/work/" + what);
  if (!url) co_return std::unexpected(unreachable(url.error(), false));
  auto r = co_await http::fetch_async(peer_client(std::move(*url), peer->out, body, limit, work_answer_bytes));
  if (r.too_big) co_return std::unexpected(refusal(too_big_text(peer->name, work_answer_bytes)));
  if (!r.answered()) co_return std::unexpected(send_failure(r, peer->name));
  auto reply = r.complete() ? parse_json(r.body) : fail("cut");
  if (r.status == 200) {
    if (reply) co_return std::move(*reply);
    co_return std::unexpected(unreachable(peer->name + " is not answering. The connection was lost.", true));
  }
  if (r.status == 401)
    co_return std::unexpected(
        refusal(peer->name + " does not know this computer any more. Pair them again on the Devices page."));
  if (auto text = reply ? error_text(*reply) : std::nullopt) co_return std::unexpected(refusal(std::move(*text)));
  co_return std::unexpected(refusal(peer->name + " needs the newest Corvella."));
}

asio::awaitable<Result<http::Response>> call_sync_peer(json::value body, sync::Peer peer, std::string path,
                                                       std::optional<std::chrono::milliseconds> limit,
                                                       std::size_t most) {
  auto url = co_await resolve_peer_address(peer.addr, path);
  if (!url) co_return fail(url.error());
  auto options = peer_client(std::move(*url), peer.out, body, limit, most);
  options.stall_timeout = sync_silence_limit;
  auto r = co_await http::fetch_async(std::move(options));
  if (r.too_big) co_return fail(too_big_text(peer.name, most));
  // A 200 whose body broke off is no answer either: the caller reads the body as it came.
  if (!r.answered() || (r.status == 200 && !r.complete()))
    co_return fail(peer.name + " is not answering. It may be off or asleep, Tailscale may be off, or its Corvella is "
                               "closed or older than this one.");
  if (r.status == 404) co_return fail(peer.name + " needs the newest Corvella.");
  if (r.status == 401) co_return fail(peer.name + " does not know this device any more. Pair them again.");
  if (r.status == 200) co_return r;
  auto reply = r.complete() ? parse_json(r.body) : fail("cut");
  if (auto text = reply ? error_text(*reply) : std::nullopt) co_return fail(std::move(*text));
  co_return fail(peer.name + " said no (" + std::to_string(r.status) + ")");
}

std::string too_big_text(std::string_view name, std::size_t most) {
  std::string size = most >= (1U << 20U) ? std::to_string(most >> 20U) + " MB" : std::to_string(most) + " bytes";
  return std::string(name) + " sent an answer larger than " + size + ", so Corvella stopped reading it.";
}

Answer json_reply(unsigned status, const json::value& value) {
  return json_answer(status >= 100 && status <= 999 ? status : 200, value);
}

}  // namespace corvella::far
