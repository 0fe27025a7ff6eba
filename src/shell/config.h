#pragma once
// The fixed description of the application that the shell is built from. Everything here is settled
// when the program is built; the user's settings live in the data store, not here.
#include <array>
#include <compare>
#include <string_view>

namespace corvella::config {

inline constexpr std::string_view product_name = "Corvella";
// The one statement of the program's version: the package information, the update check, the client
// information given to agents and tool servers, and the user agent all take it from here.
inline constexpr std::string_view version = "0.4.0";
inline constexpr std::string_view identifier = "com.dovik.corvella";
inline constexpr std::string_view description = "Claude, ChatGPT and Gemini in one desktop app";
inline constexpr std::string_view package_name = "corvella";
inline constexpr std::string_view authors = "";

struct SemanticVersion {
  int major = 0, minor = 0, patch = 0;
  friend constexpr auto operator<=>(const SemanticVersion&, const SemanticVersion&) = default;
};

namespace detail {
constexpr SemanticVersion parse_version(std::string_view text) {
  SemanticVersion v;
  int* part[] = {&v.major, &v.minor, &v.patch};
  std::size_t at = 0;
  for (char c : text) {
    if (c == '.')
      ++at;
    else
      *part[at] = *part[at] * 10 + (c - '0');
  }
  return v;
}

// Joins texts at compile time, so that the derived texts below need no second copy of the version.
template <const std::string_view&... Parts>
struct Joined {
  static constexpr auto chars = [] {
    std::array<char, (Parts.size() + ... + 0) + 1> out{};
    std::size_t at = 0;
    ((Parts.copy(out.data() + at, Parts.size()), at += Parts.size()), ...);
    return out;
  }();
  static constexpr std::string_view value{chars.data(), chars.size() - 1};
};
inline constexpr std::string_view agent_prefix = "Corvella/";
inline constexpr std::string_view agent_suffix = " (desktop chat app)";
}  // namespace detail

inline constexpr SemanticVersion package_version = detail::parse_version(version);
// Sent by the picture finder when it fetches a web page. Null-terminated, so .data() suits C APIs.
inline constexpr std::string_view user_agent =
    detail::Joined<detail::agent_prefix, version, detail::agent_suffix>::value;

// Sent as the Content-Security-Policy header of every HTML page we serve and repeated in the main
// page's meta tag. The last source is the http form of the IPC channel.
inline constexpr std::string_view page_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "connect-src ipc: http://ipc.localhost";

// Our pages are served from the asset table at corvella://localhost/.
inline constexpr std::string_view own_scheme = "corvella";
inline constexpr std::string_view own_host = "localhost";

// True only for an address of our own origin: scheme "corvella" (any letter case), host "localhost",
// with no port or user part. The permission checks rest on this, so anything unusual is refused.
bool is_own_page(std::string_view uri);

}  // namespace corvella::config
