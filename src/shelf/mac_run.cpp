#include "shelf/mac_run.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <boost/asio.hpp>

#include "util/process.h"
#include "util/text.h"

namespace corvella::shelf {

namespace fs = std::filesystem;

namespace {

// The sentence with the Mac's name in place of the first "{}" and `more` in place of a second.
std::string filled(std::string_view pattern, std::string_view name, std::string_view more = {}) {
  const std::size_t first = pattern.find("{}");
  if (first == std::string_view::npos) return std::string(pattern);
  std::string out(pattern.substr(0, first));
  out += name;
  std::string_view rest = pattern.substr(first + 2);
  if (const std::size_t second = rest.find("{}"); second != std::string_view::npos) {
    out += rest.substr(0, second);
    out += more;
    rest.remove_prefix(second + 2);
  }
  out += rest;
  return out;
}

std::string not_answering(std::string_view name) {
  return filled(
      "Your {} is not answering. It may be asleep, or Tailscale may be off on it or on this computer.", name);
}

// ssh takes its configuration from the account's home in the passwd file, whatever $HOME says, so the
// file the list was read from is named to it whenever that is another file.
std::optional<std::string> config_to_name() {
  const std::string listed = ssh_config_path();
  std::error_code e;
  if (!fs::is_regular_file(listed, e)) return std::nullopt;
  const passwd* account = getpwuid(getuid());
  if (account && account->pw_dir) {
    const fs::path own = fs::path(account->pw_dir) / ".ssh/config";
    if (fs::equivalent(own, listed, e)) return std::nullopt;
  }
  return listed;
}

// The remote shell reads the argument text as it stands, so only letters, digits, "_" and "-" in words
// between single spaces go: a checked chat id and numbers, nothing the shell would expand or split.
bool is_plain_words(std::string_view args) {
  bool word = false;
  for (char c : args) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (c == ' ' && word) word = false;
    else if (plain) word = true;
    else return false;
  }
  return args.empty() || word;
}

}  // namespace

std::vector<std::string> ssh_arguments(const Mac& mac, std::string_view args) {
  std::vector<std::string> a{"-T", "-C", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5",
                             "-o", "ServerAliveInterval=5", "-o", "ServerAliveCountMax=3"};
  if (auto config = config_to_name()) {
    a.emplace_back("-F");
    a.push_back(*config);
  }
  if (mac.paired) {
    for (const char* o : {"StrictHostKeyChecking=yes", "ForwardAgent=no", "ClearAllForwardings=yes"}) {
      a.emplace_back("-o");
      a.emplace_back(o);
    }
  }
  a.push_back(mac.id);  // never begins with "-": is_safe_host_name refuses that
  a.push_back("PATH=/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin sh -s -- " + std::string(args));
  return a;
}

std::string mac_failure(std::string_view name, int code, std::string_view errors) {
  if (code == 3) return filled("Your {} needs a newer macOS before its chats can be read.", name);
  if (code == 4) return filled("That chat is not on your {} any more", name);
  if (code == 5) return "This chat has no messages yet";
  const std::string text = lossy_utf8(errors);
  std::string_view rest = text, first;
  while (!rest.empty() && first.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    first = trim_white_space(line);
  }
  if (first.empty()) return not_answering(name);
  if (first.find("Permission denied") != std::string_view::npos)
    return filled("Your {} did not let this computer in. Its Remote Login needs this computer's key.", name);
  if (first.find("refused") != std::string_view::npos)
    return filled("Your {} is on, but Remote Login is off on it.", name);
  for (const char* sign : {"timed out", "resolve hostname", "No route", "unreachable", "closed by", "not responding",
                           "reset"})
    if (text.find(sign) != std::string::npos) return not_answering(name);
  return filled("Your {} could not be read: {}", name, first);
}

Result<std::string> run_on_mac(std::string_view host, std::string_view script, std::string_view args,
                               std::chrono::seconds limit, std::size_t most) {
  std::optional<Mac> mac = find_mac(host);
  if (!mac) return fail(unknown_mac_text);
  if (!is_plain_words(args)) return fail(filled("Your {} could not be read: {}", mac->name, "the request was not plain words"));
  auto ssh = find_program("ssh");
  if (!ssh) return fail(no_ssh_text);

  boost::asio::io_context io;
  ChildCommand command{*ssh, ssh_arguments(*mac, args), std::nullopt, child_environment()};
  auto child = ChildProcess::start(io, command);
  if (!child) {
    std::string reason = child.error();
    if (auto colon = reason.find(": "); colon != std::string::npos) reason.erase(0, colon + 2);
    return fail(filled("The connection to your {} did not start: {}", mac->name, reason));
  }
  // The runner adds the line feed that ends the script's last line.
  std::string_view body = script;
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  (*child)->write_line(std::string(body));
  (*child)->close_input();

  // A Mac that sends more than was asked for is cut off there, not read on for the whole time limit.
  std::string out;
  bool overflowed = false;
  (*child)->read_bytes(
      [&](std::string_view bytes) {
        if (overflowed) return;
        if (bytes.size() > most - out.size()) {
          overflowed = true;
          (*child)->kill_tree();
          return;
        }
        out.append(bytes);
      },
      [] {});
  bool expired = false;
  boost::asio::steady_timer timer(io, limit);
  timer.async_wait([&](const boost::system::error_code& e) {
    if (e) return;
    expired = true;
    (*child)->kill_tree();
  });
  std::optional<int> code;
  boost::asio::co_spawn(io, (*child)->wait_exit(), [&](const std::exception_ptr& e, int exit) {
    timer.cancel();
    if (!e) code = exit;
  });
  io.run();
  if (overflowed)
    return fail(filled("Your {} sent more than Corvella asked for, so it stopped reading.", mac->name));
  if (expired) return fail(not_answering(mac->name));
  if (!code) return fail(not_answering(mac->name));
  if (*code == 0) return out;
  return fail(mac_failure(mac->name, *code, (*child)->error_bytes()));
}

}  // namespace corvella::shelf
