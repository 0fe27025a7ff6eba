#pragma once
// Tailscale: this computer's address on the user's private network, and the `tailscale` program, which
// gives the running network server an https address through Tailscale Serve.
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/remote.h"
#include "util/result.h"

namespace corvella {

inline constexpr unsigned short remote_port = 8797;
inline constexpr unsigned short https_port = 8443;

// The `tailscale` program on PATH, looked up at every call.
std::optional<std::filesystem::path> tailscale_exe();

// Its standard output, or: "Tailscale did not answer in time" (the program is ended), the system's text
// when it cannot start, or its trimmed standard error (at most 300 characters) when it exits non-zero.
asio::awaitable<Result<std::string>> run_tailscale(std::filesystem::path program, std::vector<std::string> args,
                                                   std::chrono::seconds limit);

// The first IPv4 address in 100.64.0.0/10 of this computer's interfaces, looked up at every call.
std::optional<asio::ip::address_v4> tailscale_address();

// "Self"."DNSName" of `tailscale status --json` without its trailing dots; empty when there is none.
std::string self_dns_name(const std::string& status);
// The tailnet's DNS suffix from the same output: "MagicDNSSuffix", else the DNS name less its first
// label; empty when Tailscale gives neither.
std::string tailnet_suffix(const std::string& status);

// Gives the running server an https address when it can, and otherwise a note that says why not; an
// outcome for a server that was stopped or restarted meanwhile is dropped.
asio::awaitable<void> setup_https_serve(std::shared_ptr<RemoteState> remote);

// "HostName" of one device of `tailscale status --json` equals the name, ASCII letters in any case.
bool tailscale_host_name(std::string_view name, const json::value& device);

}  // namespace corvella
