#pragma once
// The open pairing code as the Devices page shows it: its digits, the seconds it still works, the
// pairing link and that link drawn as a QR code in SVG, and the address to type on another computer.
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "remote/remote.h"

namespace corvella {

// "host:port", an IPv6 address in brackets.
std::string socket_text(const boost::asio::ip::address& address, std::uint16_t port);

// The SVG of the text's QR code (level M, the smallest version, mixed segments), one unit per module and
// a quiet zone of four; empty when the text fits no version.
std::string qr_svg(std::string_view text);

// {"digits", "left", "url", "qr", "addr"}. The caller holds the serving lock and passes what it read.
json::object pairing_code_json(RemoteState& remote, std::string_view digits, const Serving* serving);

}  // namespace corvella
