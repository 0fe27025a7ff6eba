/*
 * Turns a typed server address into one normal form, or a message saying why it is refused.
 * check_server_address adds a missing scheme, parses, applies its refusals in order and rebuilds
 * the address from the parsed parts. For plain http it asks is_own_network, which tries the host
 * as IPv6, then IPv4, then as a name.
 */
#include "local/address.h"

#include <algorithm>
#include <array>

#include "local/web_address.h"
#include "util/text.h"

namespace corvella::local {

namespace {

bool own_ipv4(std::uint32_t a) {
  unsigned first = a >> 24, second = (a >> 16) & 255;
  return first == 10 || first == 127 || (first == 100 && second >= 64 && second <= 127) ||
         (first == 169 && second == 254) || (first == 172 && second >= 16 && second <= 31) ||
         (first == 192 && second == 168);
}

// The masks keep only the prefix bits: fd12 & FE00 is FC00 and febf & FFC0 is FE80, so both match.
bool own_ipv6(const std::array<std::uint16_t, 8>& a) {
  constexpr std::array<std::uint16_t, 8> loopback{0, 0, 0, 0, 0, 0, 0, 1};
  return a == loopback || (a[0] & 0xFE00) == 0xFC00 || (a[0] & 0xFFC0) == 0xFE80;
}

}  // namespace

bool is_own_network(std::string_view text) {
  while (text.starts_with('[')) text.remove_prefix(1);
  while (text.ends_with(']')) text.remove_suffix(1);
  std::string host(text);
  std::ranges::transform(host, host.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  if (auto v6 = ipv6_host(host)) return own_ipv6(*v6);
  // Read as an address the way the request will be: 167772161 is 10.0.0.1, 0x8080808 is 8.8.8.8.
  bool invalid = false;
  if (auto v4 = ipv4_host(host, &invalid)) return own_ipv4(*v4);
  // Must come before the dot test, where a malformed number without a dot would pass as a local
  // name.
  if (invalid) return false;
  if (host.find('.') == std::string::npos) return true;
  for (std::string_view suffix : {".localhost", ".local", ".ts.net", ".lan", ".home.arpa", ".internal"})
    if (host.ends_with(suffix)) return true;
  return false;
}

Result<std::string> check_server_address(std::string_view typed) {
  std::string_view trimmed = trim_white_space(typed);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  if (trimmed.empty()) return fail("Give the server's address");
  std::string text(trimmed);
  // A bare address is held to the plain http rule: "nas:8000" passes, while "example.com" is
  // refused rather than tried as https.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto url = parse_web_address(text);
  if (!url) return fail("That is not an address. It looks like http://192.168.1.50:8000/v1");
  if (url->scheme != "http" && url->scheme != "https") return fail("The address has to start with http:// or https://");
  if (!url->username.empty() || !url->password.empty()) return fail("Put the key in the key box, not in the address");
  if (url->has_query || url->has_fragment) return fail("The address cannot have ? or # in it");
  if (url->host.empty()) return fail("The address needs a computer name or number");
  if (url->scheme == "http" && !is_own_network(url->host))
    return fail(
        "Plain http is only allowed on your own network (like 192.168.x.x, 10.x.x.x or a Tailscale name). Use "
        "https for an address on the internet.");
  std::string path = url->path;
  while (path.ends_with('/')) path.pop_back();
  if (path.empty()) path = "/v1";
  std::string out = url->scheme + "://" + url->host;
  if (url->port) out += ":" + std::to_string(*url->port);
  return out + path;
}

}  // namespace corvella::local
