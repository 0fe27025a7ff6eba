#pragma once
// The rule for every model-server address the user types: http or https, no user info, query or
// fragment, and plain http only to a host on the user's own network, so that a key and the chats
// never cross the internet unencrypted.
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvella::local {

// The address in its normal form, scheme://host[:port]/path with "/v1" for an empty path, or the
// sentence that says what is wrong with it.
Result<std::string> check_server_address(std::string_view text);

// Whether plain http may be used to reach the host: loopback, private and link-local addresses, the
// 100.64.0.0/10 range, names without a dot and the local name suffixes.
bool is_own_network(std::string_view host);

}  // namespace corvella::local
