#include "shell/config.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>

namespace corvella::config {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

bool is_own_page(std::string_view uri) {
  auto parsed = boost::urls::parse_uri(boost::urls::string_view(uri.data(), uri.size()));
  if (!parsed) return false;
  const auto& u = *parsed;
  // The host is compared as written: a percent-encoded "localhost" is not something we ever make.
  auto scheme = u.scheme();
  auto host = u.encoded_host();
  return u.has_authority() && !u.has_userinfo() && !u.has_port() &&
         equals_ignoring_case({scheme.data(), scheme.size()}, own_scheme) &&
         equals_ignoring_case({host.data(), host.size()}, own_host);
}

}  // namespace corvella::config
