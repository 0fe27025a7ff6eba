/*
 * Collects the exact web origins that may use the phone channel and filters the ones other
 * computers claim. origin_is_ours first compares with the request's own Host and then searches
 * page_origins, which joins this server's origins with those of the paired computers.
 * learned_pages checks what another computer says of itself, and pages_to_tell gives this
 * computer's side. The lists are copies, made under serving_lock and device_list_lock one after
 * the other, never both at once.
 */
#include "remote/origins.h"

#include <algorithm>
#include <charconv>

#include "core/application.h"
#include "remote/tailscale.h"

namespace corvella {

namespace ip = boost::asio::ip;

namespace {

void add_once(std::vector<std::string>& list, std::string origin) {
  if (!origin.empty() && std::ranges::find(list, origin) == list.end()) list.push_back(std::move(origin));
}

std::string port_text(unsigned short port) { return std::to_string(port); }

// "http://" + a whole dotted IPv4 address in 100.64.0.0/10 + ":8797", exactly.
bool tailnet_http_page(std::string_view text) {
  const std::string tail = ":" + port_text(remote_port);
  if (!text.starts_with("http://") || !text.ends_with(tail)) return false;
  std::string_view host = text.substr(7, text.size() - 7 - tail.size());
  boost::system::error_code ec;
  auto address = ip::make_address_v4(std::string(host), ec);
  // Origins are compared as text, so only the spelling that to_string gives back is accepted.
  return !ec && address.to_string() == host && is_tailscale_v4(ip::address(address));
}

// "https://" + a lower-case name of at least two labels + ":8443", exactly.
bool https_name_page(std::string_view text) {
  const std::string tail = ":" + port_text(https_port);
  if (!text.starts_with("https://") || !text.ends_with(tail)) return false;
  std::string_view host = text.substr(8, text.size() - 8 - tail.size());
  // 253 is the longest a DNS name can be in text form. A single label such as "localhost" has no
  // dot and is refused.
  if (host.empty() || host.size() > 253 || host.find('.') == std::string_view::npos) return false;
  if (host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos) return false;
  return std::ranges::all_of(host, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; });
}

}  // namespace

std::vector<std::string> own_origins(RemoteState& remote) {
  // The two loopback origins are listed even while nothing is being served.
  std::vector<std::string> out{"http://127.0.0.1:" + port_text(remote_port), "http://localhost:" + port_text(remote_port)};
  std::lock_guard hold(remote.serving_lock);
  if (remote.serving) {
    add_once(out, remote.serving->http);
    if (remote.serving->https) add_once(out, *remote.serving->https);
  }
  return out;
}

std::vector<std::string> computer_origins(sync::Sync& sync) {
  std::vector<std::string> out;
  std::lock_guard hold(sync.device_list_lock);
  for (const auto& peer : sync.device_list.peers) {
    // Browsers are paired devices too, but their pages never count as a computer's.
    if (peer.kind == "browser") continue;
    for (const auto& page : peer.pages) add_once(out, page);
  }
  return out;
}

std::vector<std::string> page_origins(RemoteState& remote) {
  auto out = own_origins(remote);
  for (auto& page : computer_origins(*remote.sync)) add_once(out, std::move(page));
  return out;
}

bool origin_is_ours(RemoteState& remote, const RequestHead& head, std::string_view origin) {
  // Browsers always name a port other than the scheme's own, and the server listens on no such port:
  // an Origin equal to "http://" + Host is a page this server gave.
  if (auto host = request_host(head); host && origin == "http://" + *host) return true;
  // Built anew on each call, so a device added or removed counts from the next check on.
  const auto pages = page_origins(remote);
  return std::ranges::find(pages, origin) != pages.end();
}

std::vector<std::string> learned_pages(const json::value* http, const json::value* https) {
  std::vector<std::string> out;
  // Each page is judged by itself: a null, non-text or unfit value is dropped and the other one
  // still counts.
  if (http && http->is_string() && tailnet_http_page(http->get_string())) out.emplace_back(http->get_string());
  if (https && https->is_string() && https_name_page(https->get_string())) out.emplace_back(https->get_string());
  return out;
}

json::object pages_to_tell(RemoteState& remote) {
  json::object out;
  std::lock_guard hold(remote.serving_lock);
  if (!remote.serving) return out;
  out["http"] = remote.serving->http;
  if (remote.serving->https) out["https"] = *remote.serving->https;
  return out;
}

json::object pages_to_tell(sync::Sync& sync) {
  // The shared pointer keeps the application alive for the whole call, while the handle's lock is
  // released before serving_lock is taken.
  std::shared_ptr<Application> app;
  {
    std::lock_guard hold(sync.app_handle_lock);
    app = sync.app_handle.lock();
  }
  auto remote = app ? app->registry.get<RemoteState>() : nullptr;
  return remote ? pages_to_tell(*remote) : json::object{};
}

}  // namespace corvella
