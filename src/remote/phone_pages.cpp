/*
 * Answers a browser's page requests: a browser that is not paired is sent to the pairing page, one
 * whose remote right is off gets a refusal, and the rest get the main page rewritten by text
 * replacement. The rewrite runs anew for each request, on the bytes of the stored page. Files by
 * name pass a name check, then the list of public names or a device check, and only then are
 * looked up. The address parsing stands apart and takes no part in answering.
 */
#include "remote/phone_pages.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "remote/origins.h"
#include "remote/pairing.h"
#include "shell/assets.h"

namespace corvella {

namespace web = beast_http;
namespace ip = boost::asio::ip;

namespace {

// Stops before the content attribute, so that the element is found whatever its policy says. It is
// erased up to the next '>', so the policy text itself must hold none.
constexpr std::string_view policy_open = R"(<meta http-equiv="Content-Security-Policy")";
constexpr std::string_view desktop_gateway = R"(<script src="bridge.js"></script>)";
constexpr std::string_view phone_gateway = R"(<script src="remote-bridge.js"></script>)";
constexpr std::string_view phone_layout = R"(<script src="remote-ui.js"></script>)";
constexpr std::string_view head_end = "</head>";
constexpr std::string_view body_end = "</body>";
// Ends with the closing head tag because it replaces that tag: without it the head would lose its
// end.
constexpr std::string_view head_block =
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1, viewport-fit=cover\">\n"
    "<link rel=\"manifest\" href=\"manifest.webmanifest\">\n"
    "<link rel=\"apple-touch-icon\" href=\"apple-touch-icon.png\">\n"
    "<meta name=\"apple-mobile-web-app-capable\" content=\"yes\">\n"
    "<meta name=\"mobile-web-app-capable\" content=\"yes\">\n"
    "<meta name=\"apple-mobile-web-app-title\" content=\"Corvella\">\n"
    "<meta name=\"apple-mobile-web-app-status-bar-style\" content=\"black-translucent\">\n"
    "<meta name=\"theme-color\" content=\"#1c1c1b\">\n"
    "</head>";

// Names sent without a device check. The size must follow the list: a larger number would leave
// empty entries, which match an empty name.
constexpr std::array<std::string_view, 12> public_files{
    "sw.js",      "tip.js",       "tip.css",      "pair.js",        "icon.png",             "style.css",
    "remote.css", "icon-192.png", "icon-512.png", "icon-light.png", "manifest.webmanifest", "apple-touch-icon.png"};

// The search resumes behind the inserted text, so a replacement may contain what it replaces. Both
// the head block and the body replacement do, and searching from the start again would never end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Two dots are refused anywhere in the name, so "a..b.js" is turned away as well as "../a".
bool refused_name(std::string_view name) {
  return name == "bridge.js" || name == "index.html" || name.starts_with('.') ||
         name.find("..") != std::string_view::npos || name.find('\\') != std::string_view::npos;
}

Answer not_here(std::string_view suffix) { return secure_answer(404, "text/plain", "Not here", nullptr, suffix); }

std::optional<ip::address> parsed_address(std::string_view text) {
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

// The whole text must be digits: "80x" stops early, "-1" does not parse as unsigned, and "70000"
// parses but is over the limit. Port 0 passes.
bool is_port(std::string_view text) {
  unsigned value = 0;
  auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc() && stop == text.data() + text.size() && value <= 65535;
}

// "1.2.3.4:80" or "[fd7a::1]:80".
std::optional<ip::address> socket_host(std::string_view text) {
  if (text.starts_with('[')) {
    // For "[fd7a::1]:80" the bracket is at 8: the port is read from 10 and the address is the 7
    // characters from 1.
    std::size_t close = text.find("]:");
    if (close == std::string_view::npos || !is_port(text.substr(close + 2))) return std::nullopt;
    auto address = parsed_address(text.substr(1, close - 1));
    return address && address->is_v6() ? address : std::nullopt;
  }
  // A bare "fd7a::1:80" splits here into "fd7a::1" and "80", but only IPv4 is accepted without
  // brackets, so the split is dropped and the caller can try the whole text.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || !is_port(text.substr(colon + 1))) return std::nullopt;
  auto address = parsed_address(text.substr(0, colon));
  return address && address->is_v4() ? address : std::nullopt;
}

}  // namespace

std::string make_phone_page(std::string_view main_page) {
  std::string page(main_page);
  if (std::size_t open = page.find(policy_open); open != std::string::npos) {
    if (std::size_t close = page.find('>', open + policy_open.size()); close != std::string::npos) {
      page.erase(open, close + 1 - open);
    }
  }
  replace_all(page, desktop_gateway, phone_gateway);
  replace_all(page, head_end, head_block);
  replace_all(page, body_end, std::string(phone_layout) + "\n" + std::string(body_end));
  return page;
}

std::optional<ip::address> computer_address(std::string_view stored) {
  while (stored.starts_with("http://")) stored.remove_prefix(7);
  while (stored.ends_with('/')) stored.remove_suffix(1);
  if (auto address = socket_host(stored)) return address;
  std::string_view host = stored.substr(0, stored.find(':'));
  auto address = parsed_address(host);
  if (address && address->is_v4()) return address;
  // An IPv6 address has colons of its own: then only the whole text can be one.
  address = parsed_address(stored);
  if (address && address->is_v6()) return address;
  return std::nullopt;
}

Answer phone_page(RemoteState& remote, const RequestHead& head, std::string_view suffix) {
  auto device = sync::find_device_for_request(*remote.sync, header_list(head));
  if (!device) {
    // Marked no-store so that a browser does not reuse the redirect after it has paired.
    Answer out{web::status::see_other, 11};
    out.set(web::field::location, "/pair");
    out.set(web::field::cache_control, "no-store");
    out.prepare_payload();
    return out;
  }
  if (!device->may.remote) {
    auto here = sync::this_device(*remote.sync).second;
    return secure_answer(403, "text/plain; charset=utf-8",
                         "Remote control is turned off for this device on " + here + ". Turn it on there: Devices, " +
                             device->name + ".",
                         nullptr, suffix);
  }
  auto main_page = assets::exact("index.html");
  if (!main_page) return not_here(suffix);
  ConnectSource connect{request_host(head), page_origins(remote)};
  return secure_answer(200, "text/html; charset=utf-8", make_phone_page(main_page->bytes), &connect, suffix);
}

Answer pair_page(std::string_view suffix) {
  auto page = assets::exact("pair.html");
  if (!page) return not_here(suffix);
  return secure_answer(200, "text/html; charset=utf-8", std::move(page->bytes), nullptr, suffix);
}

Answer static_file(RemoteState& remote, std::string_view name, const RequestHead& head, std::string_view suffix) {
  if (refused_name(name)) return not_here(suffix);
  // The device check comes before the lookup, so an unpaired browser gets the same 401 for an
  // unlisted name whether or not such a file exists.
  if (std::ranges::find(public_files, name) == public_files.end() && !remote_device_for_request(remote, head)) {
    return secure_answer(401, "text/plain", "Pair this device first", nullptr, suffix);
  }
  auto file = assets::exact(name);
  if (!file) return not_here(suffix);
  std::string type = name.size() > 11 && name.ends_with(".webmanifest") ? "application/manifest+json" : file->content_type;
  return secure_answer(200, type, std::move(file->bytes), nullptr, suffix);
}

}  // namespace corvella
