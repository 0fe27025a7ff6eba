#pragma once
// Where a call to another of the user's computers goes: the address as typed or kept, made into a
// plain-http address, and let through only when it resolves into Tailscale's range.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/result.h"

namespace corvella::far {

// "http://" + host + ":" + port + path; an address without its own port gets 8797, a bare IPv6
// address is put in brackets.
std::string peer_url(std::string_view address, std::string_view path);

// "http://<first resolved address in 100.64.0.0/10>:<port><path>", or the sentence that says why
// nothing may be sent there.
boost::asio::awaitable<Result<std::string>> resolve_peer_address(std::string address, std::string path);

}  // namespace corvella::far
