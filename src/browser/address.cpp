/*
 * Turns text into parsed addresses and decides which hosts a pane may reach. Typed text is
 * completed by `normalize_address` and then read by `read_address`, so typed and page-given
 * addresses meet the same parser. `check_agent_address` judges the parsed parts, and
 * `check_pane_navigation` builds on that verdict, recording and announcing a host that needs the
 * user. A pane's list lives both in `browser.added`, guarded by `added_lock`, and in the store; a
 * host found in either one is allowed.
 */
#include "browser/address.h"

#include <algorithm>

#include "util/text.h"

namespace corvella::browser {

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// The text names its own scheme: "about:", or letters, digits, "+", "-" and "." before a first "://".
bool has_own_scheme(std::string_view text) {
  if (text.starts_with("about:")) return true;
  auto at = text.find("://");
  return at != std::string_view::npos && at > 0 && std::all_of(text.begin(), text.begin() + at, is_scheme_char);
}

bool local_prefix(std::string_view text) {
  for (std::string_view host : {"localhost", "127.0.0.1", "[::1]"}) {
    if (!text.starts_with(host)) continue;
    // The character after the host must end it: "localhost:3000" is local, while
    // "localhost.example.com" goes on with "." and is not.
    if (text.size() == host.size() || text[host.size()] == ':' || text[host.size()] == '/') return true;
  }
  return false;
}

// The section's list for the pane, when it is one.
bool listed_in_store(Store& store, std::string_view pane, std::string_view host) {
  auto section = store_read(store, "browser");
  if (!section || !section->is_object()) return false;
  const json::value* list = section->get_object().if_contains(pane);
  if (!list || !list->is_array()) return false;
  return std::ranges::any_of(list->get_array(), [&](const json::value& v) { return v.is_string() && v.get_string() == host; });
}

}  // namespace

Result<Address> normalize_address(std::string_view typed) {
  std::string_view text = trim_white_space(typed);
  if (text.empty() || text.size() > 2000) return fail("Give an address");
  std::string full;
  if (has_own_scheme(text)) full = text;
  else full = std::string(local_prefix(text) ? "http://" : "https://") + std::string(text);
  auto read = read_address(full);
  if (!read) return fail("That is not an address");
  return std::move(*read);
}

std::optional<Address> read_address(std::string_view absolute) {
  auto url = local::parse_web_address(absolute);
  if (!url) return std::nullopt;
  Address out{std::move(*url), {}};
  out.text = local::serialize_web_address(out.url);
  return out;
}

bool is_local_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

bool host_allowed(Browser& browser, std::string_view pane, std::string_view host) {
  {
    std::lock_guard hold(browser.added_lock);
    // Hosts are compared exactly, so callers pass the lower-case form that `check_agent_address`
    // makes. The lock is released before the store is read.
    if (auto it = browser.added.find(pane); it != browser.added.end() && std::ranges::find(it->second, host) != it->second.end())
      return true;
  }
  return browser.store && listed_in_store(*browser.store, pane, host);
}

void allow_host(Browser& browser, std::string_view pane, std::string_view host) {
  {
    std::lock_guard hold(browser.added_lock);
    // The run's list is filled first, so the host counts as allowed even with no store or after a
    // failed save.
    auto& list = browser.added[std::string(pane)];
    if (std::ranges::find(list, host) == list.end()) list.emplace_back(host);
  }
  if (!browser.store) return;
  (void)change_section(*browser.store, "browser", [&](json::object& section) {
    json::value& list = section[pane];
    // A pane without a list yet gets an empty array here; a value of any other type is left
    // untouched.
    if (list.is_null()) list = json::array();
    if (!list.is_array()) return false;
    auto& items = list.get_array();
    if (std::ranges::any_of(items, [&](const json::value& v) { return v.is_string() && v.get_string() == host; }))
      return false;
    items.emplace_back(json::string(host));
    return true;
  });
}

AddressVerdict check_agent_address(Browser& browser, std::string_view pane, const Address& address) {
  const auto& url = address.url;
  // This comes before the scheme test, which would refuse "about:blank" for not being http or
  // https.
  if (address.text == "about:blank") return Allowed{};
  if (url.scheme != "http" && url.scheme != "https") return Refused{"Only http and https pages open in the browser"};
  if (!url.username.empty() || !url.password.empty())
    return Refused{"Addresses with a name or password in them are not opened"};
  if (url.host.empty()) return Refused{"That address has no site in it"};
  std::string host = lower_text(url.host);
  if (is_local_host(host)) return Allowed{};
  // Only names below localhost reach this test, since the exact local hosts have already passed.
  // The second pattern catches the same names written with a final dot.
  if (host.ends_with(".localhost") || host.ends_with(".localhost.")) return Refused{"That address belongs to Corvella itself"};
  if (host_allowed(browser, pane, host)) return Allowed{};
  return Ask{std::move(host)};
}

bool check_pane_navigation(Browser& browser, std::string_view pane, const Address& address) {
  auto verdict = check_agent_address(browser, pane, address);
  if (std::holds_alternative<Allowed>(verdict)) return true;
  auto* ask = std::get_if<Ask>(&verdict);
  // A refused address ends here with no record and no event; only a host the user could allow goes
  // further.
  if (!ask) return false;
  auto record = pane_entry(browser, pane);
  {
    std::lock_guard hold(record->blocked_lock);
    record->blocked = address.text;
  }
  emit_browser(browser, {{"pane", pane}, {"blocked", address.text}, {"host", ask->host}});
  return false;
}

}  // namespace corvella::browser
