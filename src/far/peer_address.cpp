/*
 * Turns an address as typed into a URL, then into one that names a Tailscale IPv4 address.
 * resolve_peer_address builds on peer_url, looks the host up and keeps the first address that
 * Tailscale could have given out. Its result holds the number, not the name, so connecting to it
 * needs no second lookup that could answer differently.
 */
#include "far/peer_address.h"

#include <boost/asio.hpp>
#include <boost/url/parse.hpp>
#include <charconv>

#include "remote/guard.h"
#include "remote/tailscale.h"
#include "util/text.h"

namespace corvella::far {

namespace asio = boost::asio;

namespace {

// Digits 0 to 65535, with an optional leading "+".
bool is_port(std::string_view text) {
  // std::from_chars does not accept a plus sign, so it is taken off first.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "70000" parses but is over the range; a number too long for `unsigned` already fails through
  // `ec`.
  return ec == std::errc() && end == text.data() + text.size() && value <= 65535;
}

bool has_own_port(std::string_view address) {
  std::size_t last = address.rfind(':');
  if (last == std::string_view::npos || last == 0 || !is_port(address.substr(last + 1))) return false;
  if (address[last - 1] == ':') return false;
  // "desk:9000" has a single colon and "[fd7a::1]:9000" a bracket before the last one, so both
  // have a port. In "fd7a:1:2" the last group looks like a port but belongs to the address.
  return address.find(':') == last || address[last - 1] == ']';
}

}  // namespace

std::string peer_url(std::string_view address, std::string_view path) {
  address = trim_white_space(address);
  while (address.starts_with("http://")) address.remove_prefix(7);
  while (address.ends_with('/')) address.remove_suffix(1);
  std::string host;
  // Tested before the plain search for a colon, which would otherwise put "desk:9000" in brackets
  // as if it were IPv6.
  if (has_own_port(address)) {
    host = address;
  } else if (address.find(':') != std::string_view::npos) {
    host = "[" + std::string(address) + "]:" + std::to_string(remote_port);
  } else {
    host = std::string(address) + ":" + std::to_string(remote_port);
  }
  return "http://" + host + std::string(path);
}

asio::awaitable<Result<std::string>> resolve_peer_address(std::string address, std::string path) {
  if (!tailscale_address()) co_return fail("Tailscale is off on this computer.");
  const std::string text = peer_url(address, path);
  // A URI, not an absolute URI: the phone page's path carries its ticket as a fragment.
  auto url = boost::urls::parse_uri(text);  // a view into `text`
  if (!url || !url->has_authority() || url->encoded_host().empty()) co_return fail("That is not an address");
  // The brackets belong to the URL form only; the resolver takes the bare address.
  std::string host(url->encoded_host());
  while (host.starts_with('[')) host.erase(0, 1);
  while (host.ends_with(']')) host.pop_back();
  std::string port = url->has_port() && !url->port().empty() ? std::string(url->port()) : std::string("80");
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  // as_tuple hands a failed lookup back as `ec` instead of throwing it.
  auto [ec, found] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(host + " was not found");
  for (const auto& entry : found) {
    auto where = entry.endpoint();
    // IPv6 results and addresses outside Tailscale are passed over; if nothing else was found, the
    // call fails.
    if (!is_tailscale_v4(where.address())) continue;
    co_return "http://" + where.address().to_string() + ":" + std::to_string(where.port()) + path;
  }
  co_return fail(host + " is not on Tailscale, so nothing was sent to it.");
}

}  // namespace corvella::far
