/*
 * Decides whether a request may reach the routes and builds the answers with their security
 * headers. network_guard checks the peer's address first and the Host second, and its refusal
 * passes through json_answer to secure_answer like any other JSON answer. allowed_origin serves
 * both the Host check and the connect sources of the page policy. The code keeps no changing
 * state: the peer and the tailnet suffix come from the caller on each call.
 */
#include "remote/guard.h"

#include <charconv>

namespace corvella {

namespace web = beast_http;
namespace ip = boost::asio::ip;

namespace {

// Ends inside connect-src on purpose: connect_extras is appended straight after 'self', and the
// tail starts with the semicolon that closes the directive. A new directive belongs before
// connect-src or in the tail.
constexpr std::string_view policy_head =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; "
    "manifest-src 'self'; "
    "connect-src 'self'";
constexpr std::string_view policy_tail = "; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

bool is_visible(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return false;
  }
  return true;
}

// A whole dotted-decimal IPv4 address of four parts, each 0 to 255.
std::optional<ip::address_v4> dotted_v4(std::string_view text) {
  ip::address_v4::bytes_type bytes{};
  for (std::size_t part = 0; part < 4; ++part) {
    // The last part takes all that is left, so "1.2.3.4.5" fails: its fourth part is "4.5", where
    // from_chars stops at the dot. An empty part or one of more than three characters fails too.
    std::size_t end = part == 3 ? text.size() : text.find('.');
    if (end == std::string_view::npos || end == 0 || end > 3) return std::nullopt;
    unsigned value = 0;
    auto [stop, ec] = std::from_chars(text.data(), text.data() + end, value);
    if (ec != std::errc() || stop != text.data() + end || value > 255) return std::nullopt;
    bytes[part] = static_cast<unsigned char>(value);
    text.remove_prefix(part == 3 ? end : end + 1);
  }
  return ip::address_v4(bytes);
}

bool under_suffix(std::string_view host, std::string_view suffix) {
  // The length check keeps the index below in range. With the suffix "example.ts.net",
  // "pc.example.ts.net" passes, but "myexample.ts.net" and the bare suffix do not, as a dot must
  // stand before it.
  if (suffix.empty() || host.size() < suffix.size() + 1) return false;
  return host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.';
}

std::string connect_extras(const ConnectSource* connect, std::string_view suffix) {
  std::string out;
  if (!connect || !connect->host) return out;
  const std::string& host = *connect->host;
  // In a policy a space ends a source, a semicolon ends the directive and a star is a wildcard, so
  // a host with one of these is left out.
  if (allowed_origin("http://" + host, suffix) && host.find_first_of(" *;") == std::string::npos) {
    out += " ws://" + host + " wss://" + host;
  }
  for (const auto& origin : connect->origins) {
    if (origin.find_first_of(" *;,'") != std::string::npos) continue;
    std::string_view socket = origin.starts_with("https://") ? "wss" : origin.starts_with("http://") ? "ws" : "";
    if (socket.empty()) continue;
    out += ' ';
    out += origin;
    out += ' ';
    out += socket;
    out += origin.substr(origin.find(':'));
  }
  return out;
}

}  // namespace

bool is_tailscale_v4(const ip::address& address) {
  if (!address.is_v4()) return false;
  auto bytes = address.to_v4().to_bytes();
  return bytes[0] == 100 && bytes[1] >= 64 && bytes[1] <= 127;
}

std::optional<std::string_view> visible_header(const RequestHead& head, web::field name) {
  auto it = head.find(name);
  if (it == head.end()) return std::nullopt;
  // The view points into `head` and is valid only as long as that is. A missing header and one
  // with other bytes both give nothing.
  std::string_view value(it->value().data(), it->value().size());
  if (!is_visible(value)) return std::nullopt;
  return value;
}

Answer secure_answer(unsigned status, std::string_view content_type, std::string body, const ConnectSource* connect,
                     std::string_view suffix) {
  Answer out{static_cast<web::status>(status), 11};
  out.set(web::field::content_type, content_type);
  out.set(web::field::cache_control, "no-store");
  out.set("X-Frame-Options", "DENY");
  out.set("X-Content-Type-Options", "nosniff");
  out.set("Referrer-Policy", "no-referrer");
  if (!connect) {
    // Most answers have no connect sources: their policy is the same every time.
    static const std::string plain = std::string(policy_head) + std::string(policy_tail);
    out.set("Content-Security-Policy", plain);
  } else {
    std::string policy(policy_head);
    policy += connect_extras(connect, suffix);
    policy += policy_tail;
    out.set("Content-Security-Policy", policy);
  }
  out.body() = std::move(body);
  // Sets Content-Length from the body, so it must come after the body is in place.
  out.prepare_payload();
  return out;
}

Answer json_answer(unsigned status, const json::value& value) {
  return secure_answer(status, "application/json", to_json(value), nullptr, {});
}

bool allowed_origin(std::string_view origin, std::string_view suffix) {
  std::string_view authority;
  if (origin.starts_with("http://")) authority = origin.substr(7);
  else if (origin.starts_with("https://")) authority = origin.substr(8);
  else return false;
  std::string_view host;
  if (authority.starts_with('[')) {
    std::size_t from = authority.find_first_not_of('[');
    host = from == std::string_view::npos ? std::string_view() : authority.substr(from);
    host = host.substr(0, host.find(']'));
  } else {
    host = authority.substr(0, authority.rfind(':'));
  }
  if (under_suffix(host, suffix) || host == "127.0.0.1" || host == "localhost") return true;
  auto v4 = dotted_v4(host);
  return v4 && is_tailscale_v4(ip::address(*v4));
}

std::optional<std::string> request_host(const RequestHead& head) {
  auto value = visible_header(head, web::field::host);
  if (!value || value->empty() || value->size() > 199) return std::nullopt;
  for (char c : *value) {
    bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
                c == '-' || c == '[' || c == ']';
    if (!fits) return std::nullopt;
  }
  return std::string(*value);
}

void add_cors(Answer& answer, std::string_view origin) {
  answer.set(web::field::access_control_allow_origin, origin);
  answer.set(web::field::access_control_allow_headers, "content-type, authorization");
  answer.set(web::field::access_control_allow_methods, "GET, POST");
  // The allowed origin differs by request, so a cache must not reuse the answer for another
  // Origin.
  answer.set(web::field::vary, "Origin");
}

bool peer_allowed(const std::optional<ip::address>& peer) {
  if (!peer) return false;
  // Of the IPv6 peers only ::1 passes; an IPv4-mapped address does not. Returning here also keeps
  // to_v4 below from throwing.
  if (peer->is_v6()) return peer->to_v6() == ip::address_v6::loopback();
  return peer->to_v4().to_bytes()[0] == 127 || is_tailscale_v4(*peer);
}

std::optional<Answer> network_guard(const RequestHead& head, const std::optional<ip::address>& peer,
                                    std::string_view suffix) {
  bool passes = peer_allowed(peer);
  if (passes) {
    auto host = request_host(head);
    // A Host without a dot, such as "localhost:8797" or "[::1]:8797", passes as it is. One with a
    // dot must satisfy allowed_origin; the scheme is added only because that function expects an
    // origin.
    passes = host && (host->find('.') == std::string::npos || allowed_origin("http://" + *host, suffix));
  }
  if (passes) return std::nullopt;
  return json_answer(403, json::object{{"error", "Only your own devices on Tailscale"}});
}

}  // namespace corvella
