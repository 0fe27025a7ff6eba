#pragma once
// Pairing this computer with another of the user's computers: the typed name or address is checked
// against Tailscale's own list of the user's computers, the code goes with a new token to that
// computer's Tailscale IPv4 address only, and its answer is kept as a computer that may sync.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/commands.h"
#include "sync/sync.h"

namespace corvella::far {

// "<IPv4>:<port>" of the one computer of `tailscale status --json` that the typed address names: by an
// address in its "TailscaleIPs", else by its "DNSName" whole or its first label, else by its
// "HostName"; the typed port, else 8797. Nothing when no computer or more than one fits.
std::optional<std::string> find_tailnet_computer(const json::value& status, std::string_view typed);

// Sends the code to that computer and keeps its answer; the other computer's name as it answered it.
boost::asio::awaitable<Result<std::string>> pair_with_computer(std::shared_ptr<sync::Sync> sync, std::string addr,
                                                               std::string code);

// The `sync_pair` command {addr, code}: the code and the server checked, then pair_with_computer.
boost::asio::awaitable<Result<json::value>> sync_pair(Context& ctx);

}  // namespace corvella::far
