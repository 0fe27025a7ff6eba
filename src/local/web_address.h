#pragma once
// Web addresses read the way browsers read them (the WHATWG URL rules), for the schemes with an
// authority that those rules call special (http, https, ws, wss, ftp). A check of an address must see
// the host that the request will go to: "134744072", "0x8.0x8.0x8.0x8" and "010.8.8.8" are all
// 8.8.8.8 to a browser and to the HTTP library, so they are read as that address here too.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvella::local {

struct WebAddress {
  std::string scheme;  // lower case, without the ":"
  bool special = false;  // false: another scheme, whose rest is not read
  std::string username, password;
  std::string host;  // a lower-case name, a dotted IPv4 address or an IPv6 address in brackets
  std::optional<std::uint16_t> port;  // nothing when absent or the scheme's default
  std::string path;  // begins with "/"; segments percent-encoded, "." and ".." resolved
  bool has_query = false;
  bool has_fragment = false;
  std::string query, fragment;  // without their "?" and "#", percent-encoded as the rules say
  std::string opaque;  // another scheme: everything after its ":", tabs and line breaks removed
};

// The address written out as the rules serialise it (a URL object's href).
std::string serialize_web_address(const WebAddress& address);

// Nothing when the text does not parse as an absolute address.
std::optional<WebAddress> parse_web_address(std::string_view text);

// A host as the rules read it: nothing when it is not a valid host. Used for the check of a host alone.
std::optional<std::string> parse_web_host(std::string_view text);

// The 32-bit value of an IPv4 host in any of its written forms, or nothing when the host is a name.
// `invalid` is set when the text ends in a number but is no valid address (such a host never parses).
std::optional<std::uint32_t> ipv4_host(std::string_view host, bool* invalid = nullptr);
// The eight 16-bit pieces of an IPv6 address written without brackets, or nothing.
std::optional<std::array<std::uint16_t, 8>> ipv6_host(std::string_view text);

}  // namespace corvella::local
