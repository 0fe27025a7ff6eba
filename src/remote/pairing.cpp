/*
 * Pairs phones, browsers and other computers with this one, and answers the ticket, ping and
 * preflight requests that go with it. A pairing try waits for its source's turn, has its page
 * origin checked, and then goes by a ticket or by the open code to a new or changed record in the
 * device list. Each try gets a fresh token: the other side receives it on success, while the
 * record here holds only its SHA-256. Tickets, the code and the device list have a lock each,
 * taken one after another, and a change to the list is saved before its lock is released.
 */
#include "remote/pairing.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <utility>

#include "core/application.h"
#include "remote/origins.h"
#include "remote/pairing_code.h"
#include "util/secret.h"
#include "util/text.h"

namespace corvella {

namespace web = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// Also the answer for a ticket that is unknown or already used, or whose computer was removed or
// lost remote control since, so the asker cannot tell these cases apart.
constexpr std::string_view ran_out = "That link ran out. Press Open again in Corvella.";
constexpr std::string_view no_code =
    "No pairing code is open. On that computer, open Devices in Corvella and press Add a device.";
constexpr std::string_view code_ran_out = "That code ran out. Make a new one on that computer.";
constexpr std::string_view code_wrong = "That code is wrong.";
constexpr std::string_view code_closed =
    "Too many wrong codes. That code no longer works. Make a new one on that computer.";
constexpr std::string_view not_a_computer = "That is not another Corvella";
constexpr std::string_view not_our_page = "Not from this page";
// Browser digests kept for each paired computer; pair_by_ticket drops the oldest beyond this.
constexpr std::size_t web_kept = 5;
constexpr auto failed_pause = std::chrono::seconds(1);

// Wall-clock time, because these values are saved with the device list and must still mean
// something after a restart. Expiries and pauses use the steady clock instead, which a change of
// the system time does not move.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Drops everything but ASCII digits, so "123 456" and "123-456" both become "123456". A missing
// code becomes an empty string, which check_code treats like any other wrong code.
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

// The range is checked before the cast, which would otherwise wrap: 65535 passes, while 65536
// would become 0 and is refused. Both integer kinds are handled because a JSON value may hold
// either; strings and fractions give nothing.
std::optional<std::uint16_t> port_of(const json::value* value) {
  if (!value) return std::nullopt;
  if (value->is_int64() && value->as_int64() >= 0 && value->as_int64() < 65'536)
    return static_cast<std::uint16_t>(value->as_int64());
  if (value->is_uint64() && value->as_uint64() < 65'536) return static_cast<std::uint16_t>(value->as_uint64());
  return std::nullopt;
}

Answer ok_answer(json::object body) { return json_answer(200, json::value(std::move(body))); }

// Who asks, as far as the page goes: a browser page names its origin, which must be one of ours; a
// computer or a program names none.
struct Caller {
  bool foreign = false;
  std::optional<std::string> echo;  // the origin the cross-origin headers give back
};

Caller caller_of(RemoteState& remote, const RequestHead& head) {
  // No origin header at all means no page to judge, so the caller is neither foreign nor in need
  // of cross-origin headers. An origin that is present but unreadable counts as foreign.
  if (head.count(web::field::origin) == 0) return {};
  auto origin = visible_header(head, web::field::origin);
  if (!origin || !origin_is_ours(remote, head, *origin)) return {.foreign = true};
  return {.echo = std::string(*origin)};
}

// The pauses of one source, served one after another: a failed pairing holds its source's later tries
// back by a second each, so guesses sent side by side wait their turn like those sent in a row.
class Turns {
 public:
  struct Turn {
    Clock::time_point starts, ends;
  };
  // Reserves the next free second of the source before the outcome of the try is known. Three
  // tries arriving together at 0 s get the turns 0 to 1, 1 to 2 and 2 to 3.
  Turn take(const std::string& source) {
    std::lock_guard hold(lock_);
    const auto now = Clock::now();
    // Sources whose last turn has ended hold nobody back, so dropping them here keeps the map from
    // growing with every address ever seen.
    std::erase_if(free_at_, [&](const auto& entry) { return entry.second <= now; });
    // A source seen for the first time gets the clock's epoch as its value, so the max below picks
    // the present moment.
    auto& free = free_at_[source];
    Turn turn{std::max(free, now), {}};
    turn.ends = turn.starts + failed_pause;
    free = turn.ends;
    return turn;
  }
  // A pairing that went through holds nobody back, unless a later try has queued behind it already.
  void give_back(const std::string& source, const Turn& turn) {
    std::lock_guard hold(lock_);
    auto it = free_at_.find(source);
    // Only the last turn in the queue can be taken back. If a later try has queued, the stored end
    // is no longer this turn's, and moving it would let a new try overlap one that already has its
    // times.
    if (it != free_at_.end() && it->second == turn.ends) it->second = turn.starts;
  }

 private:
  std::mutex lock_;
  std::map<std::string, Clock::time_point> free_at_;
};

Turns& turns() {
  // One queue for the whole process, since tries from one source must meet in the same map
  // whichever request brings them.
  static Turns one;
  return one;
}

asio::awaitable<void> wait_until(Clock::time_point when) {
  // A time already past fires at once, so the first try of a source does not wait. The tuple form
  // returns a timer error as a value instead of throwing it, and that value is dropped.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, when);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// What the code check decided, with the code lock already released.
enum class CodeCheck { none_open, ran_out, wrong, closed, right };

// Checks and spends the code under one lock, so two tries at once cannot both use it. A right code
// is gone from here on, even if the pairing is refused afterwards.
CodeCheck check_code(RemoteState& remote, std::string_view typed) {
  std::lock_guard hold(remote.code_lock);
  if (!remote.code) return CodeCheck::none_open;
  if (remote.code->expires <= Clock::now()) {
    remote.code.reset();
    return CodeCheck::ran_out;
  }
  if (!same_digits(typed, remote.code->digits)) {
    // With code_tries at 5, four wrong codes leave the code open and the fifth removes it. The
    // count belongs to the code, not to the source, so wrong tries from several addresses add up.
    if (++remote.code->wrong >= code_tries) {
      remote.code.reset();
      return CodeCheck::closed;
    }
    return CodeCheck::wrong;
  }
  remote.code.reset();
  return CodeCheck::right;
}

// Called once the device-list lock is released. A phone passes no name and causes only the
// "remote" event; a computer also causes "sync" with its name. If the application is already gone,
// nothing is sent.
void tell_paired(RemoteState& remote, std::optional<std::string> computer) {
  auto app = remote.app.lock();
  if (!app) return;
  if (computer) app->shell.emit("sync", json::object{{"paired", *computer}});
  emit_to_main(*app, "remote", json::object{{"what", "paired"}});
}

Answer pair_by_ticket(RemoteState& remote, const RequestHead& head, const Caller& caller, std::string_view ticket,
                      std::string_view token) {
  // The ticket is copied out and erased under its lock, expired or not, so it works once at most.
  // The lock is released before the device list is locked.
  std::optional<Ticket> found;
  {
    std::lock_guard hold(remote.tickets_lock);
    if (auto it = remote.tickets.find(ticket); it != remote.tickets.end()) {
      found = it->second;
      remote.tickets.erase(it);
    }
  }
  if (!found || found->expires <= Clock::now()) return error_answer(caller.echo, 403, ran_out);
  {
    std::lock_guard hold(remote.sync->device_list_lock);
    auto& peers = remote.sync->device_list.peers;
    // The computer may have been removed, or had its remote control turned off, after the ticket
    // was issued, so both are looked up again here.
    auto it = std::ranges::find_if(peers, [&](const sync::Peer& p) { return p.id == found->peer && p.may.remote; });
    if (it == peers.end()) return error_answer(caller.echo, 403, ran_out);
    // The newest digest goes first and the list is cut at the end, so a sixth browser pushes out
    // the one paired longest ago.
    it->web.insert(it->web.begin(), sha256_hex(token));
    if (it->web.size() > web_kept) it->web.resize(web_kept);
    sync::save_devices(*remote.sync);
  }
  auto answer = ok_answer({{"ok", true}});
  set_device_cookie(answer, head, token);
  return answer;
}

Answer pair_phone(RemoteState& remote, const RequestHead& head, const Caller& caller, const json::value& request,
                  const std::string& token) {
  auto own_name = sync::this_device(*remote.sync).second;
  sync::Peer device;
  device.id = sync::new_uuid();
  device.name = clean_field(member(request, "name"), 40);
  // Nothing is left of a name that is missing, is not a string or holds only control characters
  // and spaces, yet the list needs something to show.
  if (device.name.empty()) device.name = "A device";
  device.kind = "browser";
  // A browser gets remote control at once but takes no part in sync; pair_computer grants the
  // reverse.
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
  // A page that asks to keep the token itself gets it in the body, along with this computer's name
  // and any cross-origin headers. Other pages get it only as a cookie their scripts cannot read,
  // with the name given to the device. Anything but a JSON true counts as no.
  if (keep && keep->is_bool() && keep->as_bool()) {
    auto answer = ok_answer({{"ok", true}, {"name", own_name}, {"token", token}});
    if (caller.echo) add_cors(answer, *caller.echo);
    return answer;
  }
  auto answer = ok_answer({{"ok", true}, {"name", device.name}});
  set_device_cookie(answer, head, token);
  return answer;
}

// Exchanges tokens for both directions: the other computer's token is stored as it came, to be
// shown to it, while the one made here is returned to it and stored only as a digest.
Answer pair_computer(RemoteState& remote, const RequestHead& head, const json::value& computer,
                     const std::optional<boost::asio::ip::address>& peer, const std::string& token) {
  auto [own_id, own_name] = sync::this_device(*remote.sync);
  std::string id = clean_field(member(computer, "id"), 64);
  auto their_token = text_member(computer, "token");
  auto port = port_of(member(computer, "port"));
  // Checked before the list is touched. An id equal to this computer's own would make it its own
  // peer, and without a peer address there would be nothing to store in addr.
  if (!their_token || their_token->size() < 32 || id.empty() || !port || id == own_id || !peer)
    return error_answer(std::nullopt, 400, not_a_computer);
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
  record.pages = learned_pages(member(computer, "http"), member(computer, "https"));
  {
    std::lock_guard hold(remote.sync->device_list_lock);
    auto& peers = remote.sync->device_list.peers;
    // A computer that pairs again under its id proves it is the one paired before by the token this
    // computer gave it then: an id is no secret, since every change entry carries it.
    auto known = std::ranges::find_if(peers, [&](const sync::Peer& p) { return p.id == id; });
    if (known != peers.end()) {
      // The stored digest is that of the token handed out at the earlier pairing, so the caller
      // must send that token as a bearer token. Without it the old record stays as it was.
      auto proof = sync::bearer_token(header_list(head));
      if (!proof || !sync::token_matches_hash(known->inh, *proof))
        return error_answer(std::nullopt, 403, known->name + " is already paired. Remove it on the Devices page first.");
    }
    // The old record goes before the new one is added, so an id appears once. Pairing again also
    // resets the permissions to those set above. The iterator known is invalid after this line.
    std::erase_if(peers, [&](const sync::Peer& p) { return p.id == id; });
    // Runs under the list lock, so no other record can take the chosen name before this one is
    // stored.
    record.name = free_name(remote.sync->device_list, record.name, id);
    peers.push_back(record);
    sync::save_devices(*remote.sync);
  }
  // Connections opened under the earlier record must not live on under the new one. This and the
  // notifications run after the lock is released.
  close_device_connections(remote, id, "removed");
  remote.sync->wake.notify();
  tell_paired(remote, record.name);
  json::object answer{{"id", own_id}, {"name", own_name}, {"token", token}, {"os", sync::this_os}};
  for (auto& item : pages_to_tell(remote)) answer[item.key()] = item.value();
  return ok_answer(std::move(answer));
}

// One try at pairing, and whether it failed.
std::pair<Answer, bool> try_pairing(RemoteState& remote, const std::optional<boost::asio::ip::address>& peer,
                                    const RequestHead& head, const Caller& caller, const json::value& request,
                                    const std::string& token) {
  // The origin comes first, so a foreign page can spend neither a ticket nor the code. A request
  // with a ticket is judged by it alone and leaves the open code and its count of wrong tries
  // untouched.
  auto outcome = [&]() -> Answer {
    if (caller.foreign) return error_answer(std::nullopt, 403, not_our_page);
    if (auto ticket = text_member(request, "ticket")) return pair_by_ticket(remote, head, caller, *ticket, token);
    switch (check_code(remote, digits_of(request))) {
      case CodeCheck::none_open: return error_answer(caller.echo, 403, no_code);
      case CodeCheck::ran_out: return error_answer(caller.echo, 403, code_ran_out);
      case CodeCheck::wrong: return error_answer(caller.echo, 403, code_wrong);
      case CodeCheck::closed: return error_answer(caller.echo, 403, code_closed);
      case CodeCheck::right: break;
    }
    const json::value* computer = member(request, "computer");
    if (computer && computer->is_object()) return pair_computer(remote, head, *computer, peer, token);
    return pair_phone(remote, head, caller, request, token);
  }();
  // Any status but 200 counts as failed, so a new success answer with another status, such as 204,
  // would be held back like a wrong code.
  const bool failed = outcome.result_int() != 200;
  return {std::move(outcome), failed};
}

}  // namespace

http::Headers header_list(const RequestHead& head) {
  http::Headers out;
  for (const auto& field : head) out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

std::string new_device_token() {
  std::string out;
  // A UUID has 36 characters, four of them dashes, so each round adds 32 digits and two rounds
  // make 64.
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
  // Counts whole characters, not bytes, so the cut cannot split a UTF-8 sequence; next_char moves
  // i forward. Control characters are skipped without being counted: "ab", a line feed and "cd"
  // with a count of 3 give "abc". Trimming comes last, so the result may be shorter than the
  // count.
  for (std::size_t i = 0; i < text.size() && taken < count;) {
    char32_t c = next_char(text, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    append_utf8(kept, c);
    ++taken;
  }
  return std::string(trim_white_space(kept));
}

Answer error_answer(const std::optional<std::string>& echo, unsigned status, std::string_view text) {
  auto answer = json_answer(status, json::object{{"error", text}});
  if (echo) add_cors(answer, *echo);
  return answer;
}

bool name_taken(const sync::Cfg& list, std::string_view name, std::string_view id) {
  if (name == list.name) return true;
  return std::ranges::any_of(list.peers, [&](const sync::Peer& p) { return p.id != id && p.name == name; });
}

std::string free_name(const sync::Cfg& list, std::string name, std::string_view id) {
  if (!name_taken(list, name, id)) return name;
  // If "Laptop" and "Laptop (2)" are taken, the result is "Laptop (3)". The loop ends because the
  // list holds finitely many names.
  for (int n = 2;; ++n) {
    std::string numbered = name + " (" + std::to_string(n) + ")";
    if (!name_taken(list, numbered, id)) return numbered;
  }
}

void set_device_cookie(Answer& answer, const RequestHead& head, std::string_view token) {
  // HttpOnly hides the token from page scripts, SameSite=Strict keeps it out of requests started
  // by other sites, and Max-Age is 365 days in seconds.
  std::string cookie = "corvella_device=" + std::string(token) + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=31536000";
  auto proto = head.find("x-forwarded-proto");
  // Browsers generally refuse a Secure cookie set over plain HTTP, so the attribute is added only
  // when the forwarding header says exactly "https".
  if (proto != head.end() && proto->value() == "https") cookie += "; Secure";
  answer.insert(web::field::set_cookie, cookie);
}

// Takes its arguments by value because they must outlive the waits: a reference could dangle once
// the coroutine is suspended.
boost::asio::awaitable<Answer> pair_device(std::shared_ptr<RemoteState> remote, std::string suffix,
                                           std::optional<boost::asio::ip::address> peer, RequestHead head,
                                           std::string body) {
  (void)suffix;
  const std::string token = new_device_token();
  json::value request = json::object{};
  // A body that is not a JSON object becomes an empty request. It then fails like a try without a
  // code, and takes its turn and its pause as well.
  if (auto parsed = parse_json(body); parsed && parsed->is_object()) request = std::move(*parsed);
  const Caller caller = caller_of(*remote, head);
  // Tries without a known address all share one queue.
  const std::string source = peer ? peer->to_string() : std::string();
  // Every try waits for the end of its source's earlier pauses; a failed one then waits its own second,
  // with no lock held, whatever made it fail.
  const auto turn = turns().take(source);
  co_await wait_until(turn.starts);
  auto [answer, failed] = try_pairing(*remote, peer, head, caller, request, token);
  // Two wrong tries sent together at 0 s are answered at about 1 s and 2 s. A success is answered
  // straight away and returns its second.
  if (failed) co_await wait_until(turn.ends);
  else turns().give_back(source, turn);
  co_return std::move(answer);
}

// Lets a paired computer fetch a one-time ticket, which a browser there then spends in
// pair_by_ticket. An unknown token gets 401; a known computer without remote control gets 403 and
// the place to turn it on.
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
    // Tickets nobody used are cleared here, whenever another is issued; pair_by_ticket removes
    // only the one it is asked for.
    std::erase_if(remote.tickets, [&](const auto& entry) { return entry.second.expires <= now; });
    remote.tickets.insert_or_assign(ticket, Ticket{computer->id, now + ticket_life});
  }
  return json_answer(200, json::object{{"ticket", ticket}});
}

Answer answer_ping(RemoteState& remote, const RequestHead& head, std::string_view suffix) {
  (void)suffix;
  const Caller caller = caller_of(remote, head);
  if (caller.foreign) return error_answer(std::nullopt, 403, not_our_page);
  auto device = sync::find_device_for_request(*remote.sync, header_list(head));
  if (!device) return error_answer(caller.echo, 401, "This device is not paired");
  if (!device->may.remote) return error_answer(caller.echo, 403, "Remote control is off for this device");
  bool secure = false;
  {
    std::lock_guard hold(remote.serving_lock);
    // Tells whether this computer is being served under an https address at all, not whether this
    // request came over one.
    secure = remote.serving && remote.serving->https;
  }
  auto own_name = sync::this_device(*remote.sync).second;
  auto answer = json_answer(200, json::object{{"ok", true}, {"name", own_name}, {"secure", secure}});
  if (caller.echo) add_cors(answer, *caller.echo);
  return answer;
}

// A foreign origin still gets the 204 here, unlike the 403 of answer_ping; the missing
// cross-origin headers are what make the browser stop.
Answer answer_preflight(RemoteState& remote, const RequestHead& head, std::string_view suffix) {
  auto answer = secure_answer(204, "text/plain", {}, nullptr, suffix);
  // Only the pages that may use the channel get an answer the browser takes.
  if (auto origin = visible_header(head, web::field::origin); origin && origin_is_ours(remote, head, *origin))
    add_cors(answer, *origin);
  return answer;
}

std::optional<std::string> remote_device_for_request(RemoteState& remote, const RequestHead& head) {
  auto device = sync::find_device_for_request(*remote.sync, header_list(head));
  // An unknown device and one without remote control look the same to the caller.
  if (!device || !device->may.remote) return std::nullopt;
  return device->id;
}

}  // namespace corvella
