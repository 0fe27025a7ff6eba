#pragma once
// What a phone's browser gets over the network server besides its socket: the phone page (the main
// page rewritten for a device), the pairing page, and the page files by name. The desktop's gateway
// script and main page never leave this computer.
#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/guard.h"
#include "remote/remote.h"

namespace corvella {

// The main page made into the phone page: its own policy element out, the phone's gateway in place of
// the desktop's, the phone's head elements before the closing head tag and its layout script last.
std::string make_phone_page(std::string_view main_page);

// The IP address in a paired computer's stored address ("http://100.64.0.2:8797/", "100.64.0.2",
// "[fd7a::1]:8797"), or nothing when it holds none.
std::optional<boost::asio::ip::address> computer_address(std::string_view stored);

// GET /: 303 to /pair for an unpaired browser, 403 when its remote right is off, else the phone page.
Answer phone_page(RemoteState& remote, const RequestHead& head, std::string_view suffix);
// GET /pair.
Answer pair_page(std::string_view suffix);
// GET /{file}, the name already percent-decoded.
Answer static_file(RemoteState& remote, std::string_view name, const RequestHead& head, std::string_view suffix);

}  // namespace corvella
