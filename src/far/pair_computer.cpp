/*
 * Pairs this computer with another one on the user's tailnet. The command first has the request
 * checked, then the typed address is matched against Tailscale's status list, and only a single
 * match with an IPv4 address is sent the code and a new token. The answer must be a complete 2xx
 * reply with an id, a name and a token before the device list is touched. The list is read and
 * changed under its own lock, which is not held during any network call.
 */
#include "far/pair_computer.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "core/application.h"
#include "far/peer_address.h"
#include "far/peer_calls.h"
#include "remote/origins.h"
#include "remote/pairing.h"
#include "remote/remote.h"
#include "remote/server.h"
#include "remote/tailscale.h"
#include "util/text.h"
#include "util/time.h"

namespace corvella::far {

namespace asio = boost::asio;

namespace {

constexpr auto status_limit = std::chrono::seconds(8);
// Given for each way find_tailnet_computer comes back empty: no match, several matches, or a match
// without an IPv4 address.
constexpr std::string_view not_found =
    "That is not a computer on your Tailscale network, so the code was not sent. Use the name or the address "
    "Tailscale shows for it.";

std::string_view without_end_dots(std::string_view text) {
  while (text.ends_with('.')) text.remove_suffix(1);
  return text;
}

// Entries that are not texts or do not parse as an address are passed over, so one odd entry does
// not hide the others.
std::vector<asio::ip::address> tailscale_ips(const json::value& device) {
  std::vector<asio::ip::address> out;
  const auto* ips = member(device, "TailscaleIPs");
  if (!ips || !ips->is_array()) return out;
  for (const auto& ip : ips->as_array()) {
    if (!ip.is_string()) continue;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(std::string_view(ip.as_string()), ec);
    if (!ec) out.push_back(address);
  }
  return out;
}

// The hyphen-less form of a new random UUID: 32 hex digits.
std::string uuid_digits() {
  std::string out = sync::new_uuid();
  std::erase(out, '-');
  return out;
}

// {"code", "computer": {"id", "name", "token", "port", "os", "http", "https"}}: the code trimmed at its
// ends only; the pages are where this computer's phone page is served.
json::value pair_request(std::string_view code, const std::string& id, const std::string& name, const std::string& token,
                         unsigned short port, json::object pages) {
  json::object computer{{"id", id}, {"name", name}, {"token", token}, {"port", port}, {"os", sync::this_os}};
  // Each page becomes a member of "computer" itself, beside "id" and "port"; a page under one of
  // those keys would replace it.
  for (auto& item : pages) computer[item.key()] = item.value();
  return json::object{{"code", trim_white_space(code)}, {"computer", std::move(computer)}};
}

// The token the computer at that address gave this one, when it is paired already: it proves to the
// other side that this is the computer it paired before.
std::string old_token_for(sync::Sync& sync, std::string_view address) {
  // The address is compared as text, port included, with the "<IPv4>:<port>" kept at pairing. The
  // same computer typed with another port therefore finds no old token.
  std::lock_guard hold(sync.device_list_lock);
  for (const auto& peer : sync.device_list.peers)
    if (peer.kind != "browser" && peer.addr == address) return peer.out;
  return {};
}

}  // namespace

std::optional<std::string> find_tailnet_computer(const json::value& status, std::string_view typed) {
  // A bracketed IPv6 address without a port: peer_url brackets a bare one itself.
  typed = trim_white_space(typed);
  // Left on, these brackets would get a second pair from peer_url and the text would no longer
  // parse.
  if (typed.starts_with('[') && typed.ends_with(']')) typed = typed.substr(1, typed.size() - 2);
  const std::string text = peer_url(typed, "/");
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url || !url->has_authority() || url->encoded_host().empty()) return std::nullopt;
  const std::string port = url->has_port() && !url->port().empty() ? std::string(url->port()) : std::string("80");
  std::string name = lower_text(without_end_dots(url->encoded_host()));
  // A bracketed IPv6 address is looked for among the computers' IPv6 addresses.
  if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
  const auto* peers = member(status, "Peer");
  if (!peers || !peers->is_object()) return std::nullopt;
  std::vector<const json::value*> matches;
  boost::system::error_code not_ip;
  // Whether this parse fails decides how the whole search goes: an address is compared only with
  // the computers' addresses, a name only with their names.
  const auto address = asio::ip::make_address(name, not_ip);
  for (const auto& [key, device] : peers->as_object()) {
    if (!not_ip) {
      const auto ips = tailscale_ips(device);
      // Parsed addresses are compared, not their spelling, so a shortened and a fully written IPv6
      // address still match.
      if (std::ranges::find(ips, address) != ips.end()) matches.push_back(&device);
      continue;
    }
    const std::string dns = lower_text(without_end_dots(text_member(device, "DNSName").value_or("")));
    // For a DNSName "Desk.example.ts.net." both "desk" and "desk.example.ts.net" fit. The empty
    // test matters for a host made only of dots, which is trimmed to nothing and would otherwise
    // equal a missing DNSName.
    if (!dns.empty() && (dns == name || dns.substr(0, dns.find('.')) == name)) matches.push_back(&device);
  }
  // Also taken when several DNS names fit, for instance two that share a first label. The list is
  // cleared first, so that a computer found by both passes is not counted twice.
  if (not_ip && matches.size() != 1) {
    matches.clear();
    for (const auto& [key, device] : peers->as_object())
      if (tailscale_host_name(name, device)) matches.push_back(&device);
  }
  if (matches.size() != 1) return std::nullopt;
  // The first IPv4 address is used even when an IPv6 one was typed: "desk:9000" gives desk's IPv4
  // address followed by ":9000".
  for (const auto& ip : tailscale_ips(*matches.front()))
    if (ip.is_v4()) return ip.to_string() + ":" + port;
  return std::nullopt;
}

asio::awaitable<Result<std::string>> pair_with_computer(std::shared_ptr<sync::Sync> sync, std::string addr,
                                                        std::string code) {
  std::optional<asio::ip::tcp::endpoint> listening;
  {
    std::lock_guard hold(sync->listen_addr_lock);
    listening = sync->listen_addr;
  }
  // The request tells the other computer which port this one listens on, so without a listening
  // address there is nothing to tell.
  if (!listening) co_return fail("Tailscale is off on this device, so it cannot pair yet.");
  // Two UUIDs without hyphens make 64 hex digits.
  const std::string token = uuid_digits() + uuid_digits();
  auto [own_id, own_name] = sync::this_device(*sync);
  auto program = tailscale_exe();
  if (!program)
    co_return fail("The Tailscale command was not found on this computer, so Corvella cannot check that address. Show "
                   "the code here and type it on the other computer instead.");
  std::vector<std::string> args{"status", "--json"};
  auto status = co_await run_tailscale(*program, std::move(args), status_limit);
  if (!status) co_return fail("Tailscale did not say which computers are yours (" + status.error() + ")");
  auto listed = parse_json(*status);
  if (!listed) co_return fail("Tailscale did not say which computers are yours");
  auto target = find_tailnet_computer(*listed, addr);
  if (!target) co_return fail(std::string(not_found));
  // The target is numeric already; this step builds the URL and checks once more that the address
  // is a Tailscale one.
  auto url = co_await resolve_peer_address(*target, "/pair");
  if (!url) co_return fail(url.error());
  auto request = pair_request(code, own_id, own_name, token, listening->port(), pages_to_tell(*sync));
  auto r = co_await http::fetch_async(peer_client(std::move(*url), old_token_for(*sync, *target), request));
  // A reply that broke off is treated like no answer, so a cut body is never read as a pairing.
  if (!r.answered() || !r.complete())
    co_return fail("That device is not answering. Check the address, and that Corvella is open on it.");
  // A body that is not JSON becomes null, which the is_object tests below turn into the plain
  // error sentences.
  auto reply = parse_json(r.body).value_or(json::value(nullptr));
  if (r.status < 200 || r.status > 299) {
    auto error = reply.is_object() ? text_member(reply, "error") : std::nullopt;
    co_return fail(error ? std::string(*error) : std::string("That device said no"));
  }
  auto id = reply.is_object() ? text_member(reply, "id") : std::nullopt;
  auto name = reply.is_object() ? text_member(reply, "name") : std::nullopt;
  auto out = reply.is_object() ? text_member(reply, "token") : std::nullopt;
  if (!id || !name || !out) co_return fail("That device answered something odd");
  sync::Peer record;
  record.id = *id;
  record.name = clean_field(member(reply, "name"), 60);
  // The check above asks only that a name is there; cleaning can still leave nothing of it.
  if (record.name.empty()) record.name = "A device";
  record.os = first_chars_text(text_member(reply, "os").value_or(""), 12);
  // A new pairing may sync and nothing more. Since the old record of the same id is dropped below,
  // pairing again also sets these back.
  record.may = sync::May{.remote = false, .sync = true, .work = false};
  record.added = now_ms() / 1000;
  record.addr = *target;
  record.out = *out;
  // The token made here is kept only as its hash, while the other computer's token stays readable
  // in `out` because old_token_for has to send it again.
  record.inh = sha256_hex(token);
  record.pages = learned_pages(member(reply, "http"), member(reply, "https"));
  std::string recorded;
  {
    // Dropping the old record, choosing a free name, adding and saving happen in one hold, so no
    // other holder of the lock sees the list without this computer or takes the name in between.
    std::lock_guard hold(sync->device_list_lock);
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    std::erase_if(sync->device_list.peers, [&](const sync::Peer& p) { return p.id == record.id; });
    record.name = free_name(sync->device_list, std::move(record.name), record.id);
    // Copied before the record is moved into the list; this is the name the caller gets, which can
    // differ from the one answered.
    recorded = record.name;
    sync->device_list.peers.push_back(std::move(record));
    sync::save_devices(*sync);
  }
  sync->wake.notify();
  co_return recorded;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task keeps the Context
asio::awaitable<Result<json::value>> sync_pair(Context& ctx) {
  auto remote = ctx.state<RemoteState>();
  auto checked = co_await check_sync_pair(remote, ctx.text("addr"), ctx.text("code"), ctx.order());
  if (!checked) co_return fail(checked.error());
  auto name = co_await pair_with_computer(remote->sync, ctx.text("addr"), ctx.text("code"));
  if (!name) co_return fail(name.error());
  // Sent only after a pairing that worked. If the App is gone the event is skipped and the name is
  // still returned.
  if (auto app = remote->app.lock()) emit_to_main(*app, "remote", json::object{{"what", "paired"}});
  co_return json::value(*name);
}

}  // namespace corvella::far
