#include "remote/pairing.h"


#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "core/application.h"
#include "remote/pairing_code.h"
#include "util/secret.h"
#include "util/text.h"

namespace corvella {

namespace web = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view ran_out = "That link ran out. Press Open again in Corvella.";
constexpr std::string_view no_code =
    "No pairing code is open. On that computer, open Devices in Corvella and press Add a device.";
constexpr std::string_view code_ran_out = "That code ran out. Make a new one on that computer.";
constexpr std::string_view code_wrong = "That code is wrong.";
constexpr std::string_view code_closed =
    "Too many wrong codes. That code no longer works. Make a new one on that computer.";
constexpr std::string_view not_a_computer = "That is not another Corvella";
constexpr std::size_t web_kept = 5;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string digits_of(const json::value& request) {
  std::string out;
  if (auto code = text_member(request, "code"))
    for (char c : *code)
      if (c >= '0' && c <= '9') out += c;
  return out;
}

bool same_digits(std::string_view typed, std::string_view open) {
  return same_in_constant_time(typed, open);
}

std::optional<std::uint16_t> port_of(const json::value* value) {
  if (!value) return std::nullopt;
  if (value->is_int64() && value->as_int64() >= 0 && value->as_int64() < 65'536)
    return static_cast<std::uint16_t>(value->as_int64());
  if (value->is_uint64() && value->as_uint64() < 65'536) return static_cast<std::uint16_t>(value->as_uint64());
  return std::nullopt;
}

Answer ok_answer(json::object body) { return json_answer(200, json::value(std::move(body))); }

// What the code check decided, with the code lock already released.
enum class CodeCheck { none_open, ran_out, wrong, closed, right };

CodeCheck check_code(RemoteState& remote, std::string_view typed) {
  std::lock_guard hold(remote.code_lock);
  if (!remote.code) return CodeCheck::none_open;
  if (remote.code->expires <= Clock::now()) {
    remote.code.reset();
    return CodeCheck::ran_out;
  }
  if (!same_digits(typed, remote.code->digits)) {
    if (++remote.code->wrong >= code_tries) {
      remote.code.reset();
      return CodeCheck::closed;
    }
    return CodeCheck::wrong;
  }
  remote.code.reset();
  return CodeCheck::right;
}

void tell_paired(RemoteState& remote, std::optional<std::string> computer) {
  auto app = remote.app.lock();
  if (!app) return;
  if (computer) app->shell.emit("sync", json::object{{"paired", *computer}});
  emit_to_main(*app, "remote", json::object{{"what", "paired"}});
}

Answer pair_by_ticket(RemoteState& remote, const RequestHead& head, std::string_view ticket, std::string_view token,
                      std::string_view suffix) {
  std::optional<Ticket> found;
  {
    std::lock_guard hold(remote.tickets_lock);
    if (auto it = remote.tickets.find(ticket); it != remote.tickets.end()) {
      found = it->second;
      remote.tickets.erase(it);
    }
  }
  if (!found || found->expires <= Clock::now()) return error_answer(head, 403, ran_out, suffix);
  {
    std::lock_guard hold(remote.sync->device_list_lock);
    auto& peers = remote.sync->device_list.peers;
    auto it = std::ranges::find_if(peers, [&](const sync::Peer& p) { return p.id == found->peer && p.may.remote; });
    if (it == peers.end()) return error_answer(head, 403, ran_out, suffix);
    it->web.insert(it->web.begin(), sha256_hex(token));
    if (it->web.size() > web_kept) it->web.resize(web_kept);
    sync::save_devices(*remote.sync);
  }
  auto answer = ok_answer({{"ok", true}});
  set_device_cookie(answer, head, token);
  return answer;
}

Answer pair_phone(RemoteState& remote, const RequestHead& head, const json::value& request, const std::string& token,
                  std::string_view suffix) {
  auto own_name = sync::this_device(*remote.sync).second;
  sync::Peer device;
  device.id = sync::new_uuid();
  device.name = clean_field(member(request, "name"), 40);
  if (device.name.empty()) device.name = "A device";
  device.kind = "browser";
  device.may = {.remote = true, .sync = false, .work = false};
  device.added = device.seen = now_seconds();
  device.inh = sha256_hex(token);
  {
    std::lock_guard hold(remote.sync->device_list_lock);
    remote.sync->device_list.peers.push_back(device);
    sync::save_devices(*remote.sync);
  }
  tell_paired(remote, std::nullopt);
  const json::value* keep = member(request, "keep");
  if (keep && keep->is_bool() && keep->as_bool()) {
    auto answer = ok_answer({{"ok", true}, {"name", own_name}, {"token", token}});
    add_cors(answer, head, suffix);
    return answer;
  }
  auto answer = ok_answer({{"ok", true}, {"name", device.name}});
  set_device_cookie(answer, head, token);
  return answer;
}

Answer pair_computer(RemoteState& remote, const RequestHead& head, const json::value& computer,
                     const std::optional<boost::asio::ip::address>& peer, const std::string& token,
                     std::string_view suffix) {
  auto [own_id, own_name] = sync::this_device(*remote.sync);
  std::string id = clean_field(member(computer, "id"), 64);
  auto their_token = text_member(computer, "token");
  auto port = port_of(member(computer, "port"));
  if (!their_token || their_token->size() < 32 || id.empty() || !port || id == own_id || !peer)
    return error_answer(head, 400, not_a_computer, suffix);
  sync::Peer record;
  record.id = id;
  record.name = clean_field(member(computer, "name"), 60);
  if (record.name.empty()) record.name = "A device";
  record.os = clean_field(member(computer, "os"), 12);
  record.may = {.remote = false, .sync = true, .work = false};
  record.added = record.seen = now_seconds();
  record.addr = socket_text(*peer, *port);
  record.out = std::string(*their_token);
  record.inh = sha256_hex(token);
  close_device_connections(remote, id, "removed");
  {
    std::lock_guard hold(remote.sync->device_list_lock);
    std::erase_if(remote.sync->device_list.peers, [&](const sync::Peer& p) { return p.id == id; });
    remote.sync->device_list.peers.push_back(record);
    sync::save_devices(*remote.sync);
  }
  remote.sync->wake.notify();
  tell_paired(remote, record.name);
  return ok_answer({{"id", own_id}, {"name", own_name}, {"token", token}, {"os", sync::this_os}});
}

}  // namespace

http::Headers header_list(const RequestHead& head) {
  http::Headers out;
  for (const auto& field : head) out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

std::string new_device_token() {
  std::string out;
  for (int i = 0; i < 2; ++i)
    for (char c : sync::new_uuid())
      if (c != '-') out += c;
  return out;
}

std::string clean_field(const json::value* value, std::size_t count) {
  if (!value || !value->is_string()) return {};
  std::string_view text = value->as_string();
  std::string kept;
  std::size_t taken = 0;
  for (std::size_t i = 0; i < text.size() && taken < count;) {
    char32_t c = next_char(text, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    append_utf8(kept, c);
    ++taken;
  }
  return std::string(trim_white_space(kept));
}

Answer error_answer(const RequestHead& head, unsigned status, std::string_view text, std::string_view suffix) {
  auto answer = json_answer(status, json::object{{"error", text}});
  add_cors(answer, head, suffix);
  return answer;
}

void set_device_cookie(Answer& answer, const RequestHead& head, std::string_view token) {
  std::string cookie = "corvella_device=" + std::string(token) + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=31536000";
  auto proto = head.find("x-forwarded-proto");
  if (proto != head.end() && proto->value() == "https") cookie += "; Secure";
  answer.insert(web::field::set_cookie, cookie);
}

boost::asio::awaitable<Answer> pair_device(std::shared_ptr<RemoteState> remote, std::string suffix,
                                           std::optional<boost::asio::ip::address> peer, RequestHead head,
                                           std::string body) {
  const std::string token = new_device_token();
  json::value request = json::object{};
  if (auto parsed = parse_json(body); parsed && parsed->is_object()) request = std::move(*parsed);
  if (auto ticket = text_member(request, "ticket")) co_return pair_by_ticket(*remote, head, *ticket, token, suffix);

  const CodeCheck check = check_code(*remote, digits_of(request));
  if (check == CodeCheck::none_open) co_return error_answer(head, 403, no_code, suffix);
  if (check == CodeCheck::ran_out) co_return error_answer(head, 403, code_ran_out, suffix);
  if (check == CodeCheck::right) {
    const json::value* computer = member(request, "computer");
    if (computer && computer->is_object()) co_return pair_computer(*remote, head, *computer, peer, token, suffix);
    co_return pair_phone(*remote, head, request, token, suffix);
  }
  // A wrong try waits here, the code lock released, so that guesses cannot be fired quickly.
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::seconds(1));
  co_await pause.async_wait(boost::asio::use_awaitable);
  co_return error_answer(head, 403, check == CodeCheck::closed ? code_closed : code_wrong, suffix);
}

Answer issue_ticket(RemoteState& remote, const RequestHead& head) {
  auto token = sync::bearer_token(header_list(head));
  auto computer = token ? sync::find_computer_by_token(*remote.sync, *token) : std::nullopt;
  if (!computer) return json_answer(401, json::object{{"error", "Not paired"}});
  if (!computer->may.remote) {
    auto own_name = sync::this_device(*remote.sync).second;
    return json_answer(403, json::object{{"error", "Remote control is off for this computer on " + own_name +
                                                       ". Turn it on there: Devices, " + computer->name + "."}});
  }
  std::string ticket = new_device_token();
  {
    std::lock_guard hold(remote.tickets_lock);
    auto now = Clock::now();
    std::erase_if(remote.tickets, [&](const auto& entry) { return entry.second.expires <= now; });
    remote.tickets.insert_or_assign(ticket, Ticket{computer->id, now + ticket_life});
  }
  return json_answer(200, json::object{{"ticket", ticket}});
}

Answer answer_ping(RemoteState& remote, const RequestHead& head, std::string_view suffix) {
  auto device = sync::find_device_for_request(*remote.sync, header_list(head));
  if (!device) return error_answer(head, 401, "This device is not paired", suffix);
  if (!device->may.remote) return error_answer(head, 403, "Remote control is off for this device", suffix);
  bool secure = false;
  {
    std::lock_guard hold(remote.serving_lock);
    secure = remote.serving && remote.serving->https;
  }
  auto own_name = sync::this_device(*remote.sync).second;
  auto answer = json_answer(200, json::object{{"ok", true}, {"name", own_name}, {"secure", secure}});
  add_cors(answer, head, suffix);
  return answer;
}

Answer answer_preflight(const RequestHead& head, std::string_view suffix) {
  auto answer = secure_answer(204, "text/plain", {}, nullptr, suffix);
  add_cors(answer, head, suffix);
  return answer;
}

std::optional<std::string> remote_device_for_request(RemoteState& remote, const RequestHead& head) {
  auto device = sync::find_device_for_request(*remote.sync, header_list(head));
  if (!device || !device->may.remote) return std::nullopt;
  return device->id;
}

}  // namespace corvella
