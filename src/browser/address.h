#pragma once
// The address rules that every way into a pane's browser goes through: the user's typed address, the
// page's own navigations and new-window requests, and the agent's. A page reaches, without the user,
// only about:blank, this computer's own hosts and the hosts in its pane's list.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "browser/browser.h"
#include "local/web_address.h"
#include "util/result.h"

namespace corvella::browser {

// A parsed address with its serialisation.
struct Address {
  local::WebAddress url;
  std::string text;
};

// The typed text as an address: trimmed, a scheme put in front when it has none ("http://" for this
// computer's own hosts, "https://" for any other), then read by the URL rules.
Result<Address> normalize_address(std::string_view typed);
// An absolute address as a page names it, read by the URL rules; nothing when it does not parse.
std::optional<Address> read_address(std::string_view absolute);

struct Allowed {};
struct Ask {
  std::string host;  // lower case
};
struct Refused {
  std::string why;
};
using AddressVerdict = std::variant<Allowed, Ask, Refused>;

// Exactly localhost, 127.0.0.1, ::1 and [::1].
bool is_local_host(std::string_view host);

// The rules alone, with the pane's list: nothing is recorded.
AddressVerdict check_agent_address(Browser& browser, std::string_view pane, const Address& address);

// Whether the host is in the pane's list: the store's section "browser", or added in this run.
bool host_allowed(Browser& browser, std::string_view pane, std::string_view host);

// Adds the host to the pane's list, in the store (a failure to save is dropped) and for this run.
void allow_host(Browser& browser, std::string_view pane, std::string_view host);

// Whether the pane's page may go there. A host that needs the user becomes the pane's blocked address
// and is told to the main window as {pane, blocked, host}.
bool check_pane_navigation(Browser& browser, std::string_view pane, const Address& address);

}  // namespace corvella::browser
