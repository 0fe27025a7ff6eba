/*
 * Runs one answer on a paired computer and streams its news into a local pane. `far_ask` spawns
 * `far_ask_task`, which enters the run in the work tables, awaits `follow_far_answer`, clears the
 * run's entries and sends the end. The follower calls `send_pictures` and `send_run`, then polls
 * with "watch"; a resumed answer goes straight to polling. In those two steps a returned value is
 * the answer's end, and nothing means carry on. Calls that a stop may cut short go through
 * `race_call`. The tables are shared through `Far`, so each is touched under its own lock, and no
 * lock is held across a `co_await`.
 */
#include "far/far_ask.h"

#include <algorithm>
#include <optional>
#include <variant>

#include "far/far_records.h"
#include "far/forward.h"
#include "remote/remote.h"
#include "shell/attachments.h"
#include "sync/records.h"
#include "util/folder.h"
#include "util/oneshot.h"
#include "util/text.h"

#include "util/asio_frames.h"

namespace corvella::far {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Reply = std::expected<json::value, PeerFailure>;

namespace {

constexpr auto pic_limit = std::chrono::milliseconds(60s);
constexpr auto run_limit = std::chrono::milliseconds(30s);
// Longer than `stop_grace`, so after a stop it is the deadline, not this limit, that cuts off a
// poll without a reply.
constexpr auto watch_limit = std::chrono::milliseconds(9s);
constexpr auto picture_limit = std::chrono::milliseconds(60s);
constexpr auto run_retry = 1500ms;
constexpr auto back_off = 1000ms;
constexpr auto stop_grace = 6s;
// Far past any picture a chat holds; the other computer takes at most 8,000,000 bytes of one.
constexpr std::uintmax_t picture_read_limit = 64ULL << 20;

constexpr const char* picture_gone = "A picture in this chat is not there any more";

json::value error_end(std::string text) { return json::object{{"error", std::move(text)}}; }

// The end for a stop that the other computer has not confirmed. Its text promises a later stop
// there, so callers run `start_stop_forwarding` before they return it.
json::value unreachable_stop_end(const std::string& name) {
  return error_end("Stopped here. " + name + " is not reachable right now, so it stops there when the connection is back.");
}

// Runs detached from the race that started it, so it owns its arguments and shares the box: a
// reply that comes after the race is lost still has a place to land.
asio::awaitable<void> deliver(OneShotRef<Reply> box, std::shared_ptr<Far> far, std::string peer, std::string what,
                              json::value body, std::chrono::milliseconds limit) {
  auto calling = call_far_peer(limit, std::move(far), std::move(peer), std::move(what), std::move(body));
  box->set(co_await std::move(calling));
}

struct Stopped {};
// Comes out of a race only when a deadline was given; callers that pass none need to tell just
// `Stopped` and a reply apart.
struct Late {};
using Raced = std::variant<Reply, Stopped, Late>;

// Waits for the first of: the call's reply, the token (when given), the deadline (when given). A token
// already set wins at once; a call that loses goes on by itself until its own limit.
asio::awaitable<Raced> race_call(std::shared_ptr<Far> far, std::string peer, std::string what, json::value body,
                                 std::chrono::milliseconds limit, StopRef token,
                                 std::optional<Clock::time_point> deadline) {
  if (token && token->signalled()) co_return Stopped{};
  auto ex = co_await asio::this_coro::executor;
  auto box = make_one_shot<Reply>();
  asio::co_spawn(ex, deliver(box, std::move(far), std::move(peer), std::move(what), std::move(body), limit),
                 asio::detached);
  // The order matters below: index 0 is the reply, and index 1, present only with a token, is the
  // stop.
  std::vector<std::shared_ptr<Ready>> items{box};
  auto stop_box = make_one_shot<bool>();
  std::uint64_t listening = 0;
  if (token) {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    listening = token->on_stop([stop_box] { stop_box->set(true); });
    items.push_back(stop_box);
  }
  // Stays empty without a deadline. With one, the wait is what is left of it: a deadline 6 s after
  // the stop and a poll that returned after 2 s leave 4000 ms for the next race. A deadline
  // already past gives 0, not a negative wait.
  std::optional<std::chrono::milliseconds> wait;
  if (deadline)
    wait = std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()));
  auto racing = first_ready(items, wait);
  auto which = co_await std::move(racing);
  // One token serves every call of an answer, so each race takes its listener off again; otherwise
  // a long answer would pile up one for each poll.
  if (token) token->forget(listening);
  if (!which) co_return Late{};
  if (*which == 0) co_return std::move(*box->peek());
  co_return Stopped{};
}

// Waits `ms`; true when the token (when given) ended the wait first.
asio::awaitable<bool> pause_unless_stopped(std::chrono::milliseconds ms, StopRef token) {
  if (token && token->signalled()) co_return true;
  auto stop_box = make_one_shot<bool>();
  std::uint64_t listening = 0;
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  if (token) listening = token->on_stop([stop_box] { stop_box->set(true); });
  auto waiting = first_ready({stop_box}, ms);
  auto which = co_await std::move(waiting);
  if (token) token->forget(listening);
  // The stop box is the only item, so an index means a stop and no index means the time ran out.
  co_return which.has_value();
}

// Tells the page once that the connection is lost, and once that it is back.
class AwayNotice {
 public:
  AwayNotice(engines::NewsFn relay, std::string pane, std::string name)
      : relay_(std::move(relay)), pane_(std::move(pane)), name_(std::move(name)) {}
  void set(bool on) {
    // Repeats are dropped here, so callers may report the state on every round. As `on_` starts
    // false, a first `set(false)` sends nothing.
    if (on == on_) return;
    on_ = on;
    json::value away = on ? json::value(json::string("Lost the connection to " + name_ +
                                                      ". It keeps working there, and this chat catches up."))
                          : json::value(nullptr);
    engines::send(relay_, json::object{{"pane", pane_}, {"news", json::object{{"away", std::move(away)}}}});
  }

 private:
  engines::NewsFn relay_;
  std::string pane_;
  std::string name_;
  bool on_ = false;
};

// Every element of the messages' "files" and "made" arrays whose "path" is a text, in order.
std::vector<json::object*> message_pictures(json::object& body) {
  std::vector<json::object*> found;
  auto* messages = body.if_contains("messages");
  if (!messages || !messages->is_array()) return found;
  for (auto& message : messages->as_array()) {
    auto* fields = message.if_object();
    if (!fields) continue;
    for (const char* key : {"files", "made"}) {
      auto* list = fields->if_contains(key);
      if (!list || !list->is_array()) continue;
      for (auto& element : list->as_array()) {
        auto* picture = element.if_object();
        if (picture && picture->contains("path") && picture->at("path").is_string()) found.push_back(picture);
      }
    }
  }
  return found;
}

// Looks up the path a picture got on that computer. The key is the pair of computer and local
// path, so a picture sent to one computer still has to go to another. The result is a copy, usable
// after the lock is gone.
std::optional<std::string> sent_picture(const Far& far, const std::string& peer, const std::string& path) {
  std::lock_guard hold(far.work->sent_pictures_lock);
  auto it = far.work->sent_pictures.find(std::pair(peer, path));
  if (it == far.work->sent_pictures.end()) return std::nullopt;
  return it->second;
}

// The chat's picture as the "pic" body, or nothing when it is not in the pictures folder or does not read.
std::optional<json::object> pic_body(const App& app, const json::object& picture, const std::string& path) {
  // The folder test stands before the read, so a path in a message that points elsewhere on the
  // disk is not read and sent across.
  if (!app.store || !is_in_pictures_folder(*app.store, path)) return std::nullopt;
  auto bytes = tools::read_file_if_there(path, picture_read_limit, "The picture");
  if (!bytes || !*bytes) return std::nullopt;
  const auto* name = picture.if_contains("name");
  return json::object{{"name", name ? *name : json::value(nullptr)},
                      {"mime", picture_mime_by_name(path)},
                      {"data", base64_encode(**bytes)}};
}

// Puts the local path in place of the other computer's `from`, or leaves the picture out without one.
void swap_picture_path(json::object& item, const std::string& from, const std::optional<std::string>& to) {
  if (auto* made = item.if_contains("made"); made && made->is_object()) {
    if (text_member(*made, "path") == std::optional<std::string_view>(from)) {
      if (to)
        made->as_object()["path"] = *to;
      else
        item.erase("made");
    }
  }
  // Looked up only after the "made" entry is dealt with, because erasing a key can move other
  // entries of the object and leave an earlier pointer wrong.
  auto* step = item.if_contains("step");
  auto* pics = step && step->is_object() ? step->as_object().if_contains("pics") : nullptr;
  if (!pics || !pics->is_array()) return;
  auto& list = pics->as_array();
  for (auto it = list.begin(); it != list.end();) {
    if (text_member(*it, "path") == std::optional<std::string_view>(from)) {
      if (!to) {
        // `erase` returns the element that moved up, so the loop goes on without a step forward;
        // stepping as well would skip that picture.
        it = list.erase(it);
        continue;
      }
      it->as_object()["path"] = *to;
    }
    ++it;
  }
}

// What the steps of one answer share. It is held by `shared_ptr`, and each coroutine takes its own
// reference, so the fields outlive every wait.
struct Follow {
  FarAnswer answer;
  std::string name;
  StopRef cancel;
  engines::NewsFn relay;
  std::shared_ptr<Far> far;
  AwayNotice away;
};
using FollowRef = std::shared_ptr<Follow>;

// The item with its pictures fetched and its card registered; nothing when a picture call did not reach.
asio::awaitable<std::optional<json::object>> handle_item(FollowRef follow, json::object item) {
  const Follow& f = *follow;
  auto app = far_app(*f.far);
  // The paths are gathered as copied strings before the loop, since the loop changes the item they
  // came from.
  for (const auto& path : news_picture_paths(json::value(item))) {
    auto calling = call_far_peer(picture_limit, f.far, f.answer.peer, "picture",
                                 json::object{{"run", f.answer.run}, {"path", path}});
    auto got = co_await std::move(calling);
    // Only a lost connection holds the item back. After a refusal, or when saving fails, `local`
    // stays empty and the item goes on without that picture.
    if (!got && got.error().kind == PeerFailure::Kind::unreachable) co_return std::nullopt;
    std::optional<std::string> local;
    if (got && app && app->store && app->runtime) {
      // Decoding and writing the file may take a while, so they go to the blocking runner, not the
      // coroutine's own thread.
      auto saving = app->runtime->run_blocking(
          // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
          [store = app->store, record = std::move(*got)] { return save_far_picture(*store, record); });
      if (auto saved = co_await std::move(saving)) {
        if (auto* p = saved->if_contains("path"); p && p->is_string()) local = std::string(p->as_string());
      }
    }
    swap_picture_path(item, path, local);
  }
  // The card is registered before the follower relays the item, so its record is in place by the
  // time the page can show it and answer it.
  const auto* change = item.if_contains("change");
  auto id = change ? text_member(*change, "id") : std::nullopt;
  if (id) {
    std::string card(*id);
    bool known = false;
    {
      std::lock_guard hold(f.far->work->forwarded_cards_lock);
      auto& cards = f.far->work->forwarded_cards;
      // A card can come again with changed content. The table then takes the newest version, while
      // the store is written only the first time, as the card's computer is the same.
      known = cards.contains(card);
      cards.insert_or_assign(card, ForwardedCard{f.answer.peer, f.answer.run, sync::short_hash_text(*change),
                                                 f.answer.pane, f.relay, change->as_object()});
    }
    if (!known && app && app->store) remember_card_computer(*app->store, card, f.answer.peer);
  }
  co_return item;
}

// The chat's pictures go to the other computer unless it has them; an end value when the answer ends.
asio::awaitable<std::optional<json::value>> send_pictures(FollowRef follow) {
  Follow& f = *follow;
  auto app = far_app(*f.far);
  for (json::object* picture : message_pictures(f.answer.body)) {
    std::string path(picture->at("path").as_string());
    if (auto there = sent_picture(*f.far, f.answer.peer, path)) {
      (*picture)["path"] = *there;
      continue;
    }
    // Without the application the picture cannot be read, so the answer ends here, before any run
    // request has gone out.
    if (!app || !app->runtime) co_return error_end(picture_gone);
    auto reading = app->runtime->run_blocking(
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
        [app, element = *picture, path] { return pic_body(*app, element, path); });
    auto body = co_await std::move(reading);
    if (!body) co_return error_end(picture_gone);
    auto racing = race_call(f.far, f.answer.peer, "pic", std::move(*body), pic_limit, f.cancel, std::nullopt);
    auto raced = co_await std::move(racing);
    // Nothing has to be stopped on the other computer yet, so unlike in `send_run` no stop is
    // forwarded.
    if (std::holds_alternative<Stopped>(raced)) co_return error_end("Stopped");
    auto& got = std::get<Reply>(raced);
    if (!got) co_return far_error_end(got.error());
    std::string there(text_member(*got, "path").value_or(""));
    {
      std::lock_guard hold(f.far->work->sent_pictures_lock);
      f.far->work->sent_pictures.insert_or_assign(std::pair(f.answer.peer, path), there);
    }
    (*picture)["path"] = there;
  }
  co_return std::nullopt;
}

// The run request, sent again every 1.5 s while it may have got lost; an end value when the answer ends.
asio::awaitable<std::optional<json::value>> send_run(FollowRef follow) {
  Follow& f = *follow;
  // True once a request may have arrived. From then on even a failure that surely did not arrive
  // is retried, because an earlier request may already have started the run.
  bool sent = false;
  for (;;) {
    auto racing = race_call(f.far, f.answer.peer, "run", f.answer.body, run_limit, f.cancel, std::nullopt);
    auto raced = co_await std::move(racing);
    if (std::holds_alternative<Stopped>(raced)) {
      // The request that lost the race may still arrive and start the run, so the stop has to
      // follow it.
      start_stop_forwarding(f.far, f.answer.peer, f.answer.run);
      co_return error_end("Stopped");
    }
    auto& got = std::get<Reply>(raced);
    if (got) co_return std::nullopt;
    const auto& failure = got.error();
    // A refusal is final. So is a first attempt that surely did not arrive: nothing runs there,
    // and the page can be told that nothing was sent.
    if (failure.kind == PeerFailure::Kind::refusal || (!failure.may_have_arrived && !sent))
      co_return far_error_end(failure);
    sent = true;
    f.away.set(true);
    auto waiting = pause_unless_stopped(run_retry, f.cancel);
    if (co_await std::move(waiting)) {
      start_stop_forwarding(f.far, f.answer.peer, f.answer.run);
      co_return unreachable_stop_end(f.name);
    }
  }
}

}  // namespace

// "notSent" marks an unreachable computer. The callers here pass such a failure on only while no
// run request can have arrived; later losses of the connection are retried or end as a stop.
json::value far_error_end(const PeerFailure& failure) {
  json::object end{{"error", failure.text}};
  if (failure.kind == PeerFailure::Kind::unreachable) end["notSent"] = true;
  return end;
}

FarAnswer far_answer_of(const json::value& on, std::string pane, const json::value& pick, const json::value& messages,
                        bool use_key, const std::optional<std::string>& approve) {
  const auto* run = member(on, "run");
  const auto* folder = member(on, "folder");
  FarAnswer answer;
  answer.peer = std::string(text_member(on, "id").value_or(""));
  answer.run = std::string(text_member(on, "run").value_or(""));
  // Only a literal true resumes; a missing "resume" counts as a new run.
  answer.resume = bool_member(on, "resume") == std::optional<bool>(true);
  answer.body = json::object{{"run", run ? *run : json::value(nullptr)},
                             {"pane", pane},
                             {"pick", pick},
                             {"messages", messages},
                             {"use_key", use_key},
                             {"folder", folder ? *folder : json::value(nullptr)},
                             {"approve", approve ? json::value(json::string(*approve)) : json::value(nullptr)}};
  // Moved last, because the body above still copies the pane.
  answer.pane = std::move(pane);
  return answer;
}

asio::awaitable<json::value> follow_far_answer(FarAnswer answer, std::string name, StopRef cancel,
                                               engines::NewsFn relay, std::shared_ptr<Far> far) {
  // Built before `Follow`, since it needs copies of the relay, pane and name that the next
  // statement moves away.
  AwayNotice away(relay, answer.pane, name);
  auto follow = std::make_shared<Follow>(
      Follow{std::move(answer), std::move(name), std::move(cancel), std::move(relay), std::move(far), std::move(away)});
  Follow& f = *follow;
  // A resumed run is read from item 0 again, so the page gets one "again" news before the first
  // repeated item.
  bool again = f.answer.resume;
  if (!f.answer.resume) {
    auto sending = send_pictures(follow);
    if (auto end = co_await std::move(sending)) co_return std::move(*end);
    auto running = send_run(follow);
    if (auto end = co_await std::move(running)) co_return std::move(*end);
  }
  // Counts the items handed on and is the position the next poll asks from. At 5, with three items
  // in the reply and the second one's picture out of reach, the first goes on, `from` becomes 6,
  // and the next poll starts with the failed item.
  std::uint64_t from = 0;
  std::optional<Clock::time_point> deadline;
  for (;;) {
    json::object body{{"run", f.answer.run}, {"from", from}};
    // After a stop the token is left out: it stays set and would win every race at once, so the
    // last news and the run's own end could not be read. The deadline bounds the polling instead.
    auto racing = race_call(f.far, f.answer.peer, "watch", body, watch_limit, deadline ? nullptr : f.cancel, deadline);
    auto raced = co_await std::move(racing);
    if (std::holds_alternative<Stopped>(raced)) {
      start_stop_forwarding(f.far, f.answer.peer, f.answer.run);
      deadline = Clock::now() + stop_grace;
      continue;
    }
    if (std::holds_alternative<Late>(raced)) co_return unreachable_stop_end(f.name);
    auto& got = std::get<Reply>(raced);
    bool reached = true;
    if (!got) {
      if (got.error().kind == PeerFailure::Kind::refusal) co_return far_error_end(got.error());
      // Once stopped, a lost connection ends the answer at once; before a stop it is retried for
      // as long as it takes.
      if (deadline) co_return unreachable_stop_end(f.name);
      reached = false;
    } else {
      f.away.set(false);
      if (again) {
        again = false;
        engines::send(f.relay, json::object{{"pane", f.answer.pane}, {"news", json::object{{"again", true}}}});
      }
      if (const auto* news = member(*got, "news"); news && news->is_array()) {
        for (const auto& value : news->as_array()) {
          json::value item = value;
          if (value.is_object()) {
            auto handling = handle_item(follow, value.as_object());
            auto handled = co_await std::move(handling);
            if (!handled) {
              reached = false;
              break;
            }
            item = std::move(*handled);
          }
          engines::send(f.relay, json::object{{"pane", f.answer.pane}, {"news", std::move(item)}});
          ++from;
        }
      }
      if (reached) {
        // The end is read only when every item of the reply was handed on, so it cannot overtake
        // news still to be fetched. Without an end the next poll follows with no pause.
        const auto* end = member(*got, "end");
        if (end && !end->is_null()) co_return *end;
        continue;
      }
    }
    // Reached also when the poll itself succeeded but a picture call did not, so the page sees the
    // connection as lost in both cases.
    f.away.set(true);
    // The result can be ignored: a stop during the pause leaves the token set, and the next race
    // reports it at once.
    auto waiting = pause_unless_stopped(back_off, deadline ? nullptr : f.cancel);
    (void)co_await std::move(waiting);
  }
}

asio::awaitable<void> far_ask_task(FarAnswer answer, engines::NewsFn relay, std::shared_ptr<Far> far) {
  auto cancel = std::make_shared<StopHandle>();
  auto peer = far->sync ? far_peer_by_id(*far->sync, answer.peer) : std::nullopt;
  std::string name = peer ? peer->name : "That computer";
  {
    // Entered before the first call goes out, so the token can be found and fired during the whole
    // answer, the sending of pictures included.
    std::lock_guard hold(far->work->away_answers_lock);
    far->work->away_answers.insert_or_assign(answer.pane, AwayAnswer{answer.peer, answer.run, cancel});
  }
  {
    // This entry stays when the answer ends, unlike the others: the pane still has work on that
    // computer to be dropped when it closes.
    std::lock_guard hold(far->work->away_panes_lock);
    far->work->away_panes.insert_or_assign(answer.pane, answer.peer);
  }
  // Copied now, because the cleanup below needs both after `answer` has been moved into the
  // follower.
  std::string pane = answer.pane;
  std::string run = answer.run;
  auto following = follow_far_answer(std::move(answer), std::move(name), cancel, relay, far);
  json::value end = co_await std::move(following);
  {
    std::lock_guard hold(far->work->away_answers_lock);
    auto it = far->work->away_answers.find(pane);
    // A newer answer in the same pane may have replaced the entry by now; comparing the run leaves
    // that one and its token alone.
    if (it != far->work->away_answers.end() && it->second.run == run) far->work->away_answers.erase(it);
  }
  {
    std::lock_guard hold(far->work->forwarded_cards_lock);
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    std::erase_if(far->work->forwarded_cards, [&](const auto& entry) { return entry.second.run == run; });
  }
  // Sent after the cleanup, so whatever the page starts on seeing the end does not meet entries of
  // the finished run.
  engines::send(relay, json::object{{"pane", pane}, {"end", std::move(end)}});
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> far_ask(Context& ctx) {
  auto far = ctx.state<Far>();
  auto answer = far_answer_of(ctx.json("on"), ctx.text("pane"), ctx.json("pick"), ctx.json("messages"),
                              ctx.flag("useKey"), ctx.optional_text("approve"));
  // The task gets its own copies and runs detached, so the command returns at once and the answer
  // goes on after `ctx` is gone.
  asio::co_spawn(ctx.app()->runtime.io(), far_ask_task(std::move(answer), reply_sink(ctx.app()), far), asio::detached);
  co_return json::value(nullptr);
}

}  // namespace corvella::far
