#include "remote/tailscale.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "util/process.h"
#include "util/text.h"

namespace corvella {

namespace {

std::string serve_target() { return "http://127.0.0.1:" + std::to_string(remote_port); }

std::string trim_dots(std::string_view name) {
  while (name.ends_with('.')) name.remove_suffix(1);
  return std::string(name);
}

struct Outcome {
  std::optional<std::string> https;
  std::string note;
};

asio::awaitable<Outcome> https_outcome() {
  auto program = tailscale_exe();
  if (!program) co_return Outcome{std::nullopt, "The Tailscale command was not found, so there is no https address."};
  // The argument lists are built beforehand: g++ 12 miscompiles an initializer list inside a co_await.
  std::vector<std::string> status_args{"status", "--json"};
  auto status = co_await run_tailscale(*program, std::move(status_args), std::chrono::seconds(8));
  std::string name = status ? self_dns_name(*status) : std::string();
  if (name.empty()) co_return Outcome{std::nullopt, "Tailscale gave this computer no name, so there is no https address."};
  const std::string target = serve_target();
  const std::string port = std::to_string(https_port);
  std::vector<std::string> serve_args{"serve", "status", "--json"};
  auto serve = co_await run_tailscale(*program, std::move(serve_args), std::chrono::seconds(8));
  if (serve && serve->find(":" + port + "\"") != std::string::npos && serve->find(target) == std::string::npos) {
    co_return Outcome{std::nullopt,
                      "Port " + port + " is already used by another Tailscale serve setting, so there is no https address."};
  }
  std::vector<std::string> make_args{"serve", "--bg", "--https=" + port, target};
  auto made = co_await run_tailscale(*program, std::move(make_args), std::chrono::seconds(20));
  if (!made) {
    co_return Outcome{std::nullopt, "Tailscale did not give an https address (" + made.error() +
                                        "). Turn on HTTPS certificates in the Tailscale admin page, then turn the "
                                        "switch on the Devices page off and on."};
  }
  co_return Outcome{"https://" + name + ":" + port, ""};
}

}  // namespace

std::optional<std::filesystem::path> tailscale_exe() { return find_program("tailscale"); }

asio::awaitable<Result<std::string>> run_tailscale(std::filesystem::path program, std::vector<std::string> args,
                                                   std::chrono::seconds limit) {
  auto* io = event_loop_of(co_await asio::this_coro::executor);
  if (!io) co_return fail("Tailscale could not be started here");
  ChildCommand command{std::move(program), std::move(args), std::nullopt, child_environment()};
  command.null_input = true;
  auto ran = co_await run_within(*io, command, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  if (!ran) co_return fail(ran.error());
  if (!*ran) co_return fail("Tailscale did not answer in time");
  if ((*ran)->code != 0) co_return fail(first_chars_text(trim_white_space(lossy_utf8((*ran)->err)), 300));
  co_return lossy_utf8((*ran)->out);
}

std::optional<asio::ip::address_v4> tailscale_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<asio::ip::address_v4> found;
  for (ifaddrs* at = list; at && !found; at = at->ifa_next) {
    if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(at->ifa_addr);
    asio::ip::address_v4 address(ntohl(in->sin_addr.s_addr));
    auto bytes = address.to_bytes();
    if (bytes[0] == 100 && bytes[1] >= 64 && bytes[1] <= 127) found = address;
  }
  freeifaddrs(list);
  return found;
}

std::string self_dns_name(const std::string& status) {
  auto parsed = parse_json(status);
  if (!parsed) return {};
  const json::value* self = member(*parsed, "Self");
  if (!self || !self->is_object()) return {};
  return trim_dots(text_member(*self, "DNSName").value_or(""));
}

std::string tailnet_suffix(const std::string& status) {
  auto parsed = parse_json(status);
  if (!parsed) return {};
  if (auto magic = text_member(*parsed, "MagicDNSSuffix"); magic && !trim_dots(*magic).empty()) {
    std::string_view suffix = *magic;
    while (suffix.starts_with('.')) suffix.remove_prefix(1);
    return trim_dots(suffix);
  }
  std::string name = self_dns_name(status);
  auto dot = name.find('.');
  if (dot == std::string::npos) return {};
  return name.substr(dot + 1);
}

asio::awaitable<void> setup_https_serve(std::shared_ptr<RemoteState> remote) {
  asio::ip::tcp::endpoint addr;
  {
    std::lock_guard hold(remote->serving_lock);
    if (!remote->serving || remote->serving->https || remote->serving->addr.address().is_loopback()) co_return;
    addr = remote->serving->addr;
  }
  Outcome outcome = co_await https_outcome();
  if (outcome.https) remote->https_serve_made = true;
  std::lock_guard hold(remote->serving_lock);
  if (!remote->serving || remote->serving->addr != addr) co_return;
  remote->serving->https = std::move(outcome.https);
  remote->serving->note = std::move(outcome.note);
}

bool tailscale_host_name(std::string_view name, const json::value& device) {
  auto host = text_member(device, "HostName");
  if (!host || host->size() != name.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < name.size(); ++i)
    if (lower((*host)[i]) != lower(name[i])) return false;
  return true;
}

}  // namespace corvella
