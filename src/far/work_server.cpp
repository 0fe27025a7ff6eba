/*
 * Answers a paired computer's requests about work done here. `work_route` reads the body and
 * `far_server` chooses by kind: some kinds stand alone, while the rest first need a run that the
 * same requester started. A started run lives in the table in memory, and its id is also saved in
 * the store's "far" section, so that an id is not worked out twice after a restart. The asker then
 * follows the run by repeated "watch" requests, each naming how many items it already has.
 * `runs_lock` guards the table and is taken before any run's own lock.
 */
#include "far/work_server.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "engines/steer.h"
#include "far/far_records.h"
#include "far/work_runs.h"
#include "projects/folders.h"
#include "shelf/resume_link.h"
#include "shell/attachments.h"
#include "store/settings.h"
#include "tools/approval.h"
#include "tools/pool.h"
#include "tools/readers.h"
#include "tools/undo.h"
#include "util/text.h"

#include "util/asio_frames.h"

namespace corvella::far {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t pane_limit = 80;
constexpr std::size_t runs_kept = 1000;
// An ended run leaves the table when 50 newer ones have ended or when a day has passed, whichever
// comes first.
constexpr std::size_t ended_kept = 50;
constexpr auto ended_for = std::chrono::seconds(86'400);
constexpr std::size_t watch_items = 500;
constexpr auto watch_wait = 5s;
constexpr const char* not_known = "That change is not known there any more";
constexpr const char* not_waiting =
    "That change is not waiting any more, or it is not the one that was shown. Nothing was done.";

WorkReply refused(unsigned status, std::string text) { return {status, json::object{{"error", std::move(text)}}}; }
WorkReply done(json::value value = json::object{}) { return {200, std::move(value)}; }

bool pane_part(std::string_view part) {
  // The cast to `unsigned char` in the test matters: `isalnum` is undefined for negative values,
  // which bytes above 127 can be as plain `char`.
  return !part.empty() && part.size() <= pane_limit &&
         std::ranges::all_of(part, [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

std::string field(const json::value& body, std::string_view key) {
  return std::string(text_member(body, key).value_or(""));
}

WorkReply run_gone(Far& far) {
  return refused(410, "Corvella was closed on " + this_device(*far.sync).second +
                          " while it worked, so this answer stopped there.");
}

// The run the body names, when the requester started it.
std::expected<RunRef, WorkReply> run_of_request(Far& far, std::string_view requester, const json::value& body) {
  auto id = text_member(body, "run");
  if (id) {
    std::lock_guard hold(far.work->runs_lock);
    if (auto it = far.work->runs.find(*id); it != far.work->runs.end() && it->second->requester == requester)
      return it->second;
  }
  // A missing id, an unknown one and another computer's run all get the same reply, so a requester
  // learns nothing about runs that are not its own.
  return std::unexpected(run_gone(far));
}

WorkReply start_run(const std::shared_ptr<Far>& far, const json::value& body, const sync::Peer& requester) {
  auto id = uuid_form(text_member(body, "run").value_or(""));
  if (!id) return refused(400, "That is not a run");
  auto pane = far_pane_name(requester.id, field(body, "pane"));
  if (!pane) return refused(400, "That is not a chat");
  static const json::value missing;
  const json::value* pick_value = member(body, "pick");
  auto pick = engines::read_pick(pick_value ? *pick_value : missing);
  if (!pick) return refused(400, pick.error());
  const json::value* messages_value = member(body, "messages");
  auto messages = engines::read_messages(messages_value ? *messages_value : missing);
  if (!messages) return refused(400, messages.error());
  auto app = far_app(*far);
  if (!app || !app->store) return refused(500, "Could not save: Corvella is closing");

  // Held from the lookup through the save to the insertion: two requests with the same id could
  // otherwise both find nothing and both start an answer.
  std::lock_guard hold(far->work->runs_lock);
  if (auto it = far->work->runs.find(*id); it != far->work->runs.end()) {
    // A repeated request, as when the first reply was lost, finds its run going and does not start
    // a second one.
    if (it->second->requester == requester.id) return done(json::object{{"again", true}});
    return refused(403, "That is not yours");
  }
  // Stays true when "runs" holds something other than an object; nothing is noted then, and the
  // request ends as a gone run instead of starting one that was not saved.
  bool known = true;
  auto saved = change_section(*app->store, "far", [&](json::object& section) {
    json::value& runs = section["runs"];
    if (runs.is_null()) runs = json::object{};
    if (auto* list = runs.if_object()) {
      // Looked up before the trimming, so an id that the trimming drops still counts as known for
      // this request.
      known = list->contains(*id);
      trim_to_newest(*list, runs_kept);
      if (!known) (*list)[*id] = json::string(requester.id);
    }
    return true;
  });
  if (!saved) return refused(500, saved.error());
  // Saved earlier but not in the table: the run was lost with a restart or pruned after its end.
  // It is reported as gone and not answered again.
  if (known) return run_gone(*far);
  prune_ended(*far->work, std::chrono::steady_clock::now());

  RunInputs inputs;
  // Collected before the new run enters the table; otherwise it would be among its own older runs,
  // and `run_task` would stop it and wait for it.
  inputs.older = open_runs_of_pane(*far->work, *pane);
  inputs.messages = std::move(*messages);
  inputs.approve = text_member(body, "approve").value_or("ask");
  inputs.pick = std::move(*pick);
  if (auto folder = text_member(body, "folder")) inputs.folder = std::string(*folder);
  inputs.use_key = bool_member(body, "use_key") == std::optional<bool>(true);
  auto run = std::make_shared<Run>();
  run->requester = requester.id;
  run->pane = *pane;
  far->work->runs.emplace(*id, run);
  asio::co_spawn(app->runtime->io(), run_task(far, run, std::move(inputs)), asio::detached);
  return done();
}

// Holds the run by its shared handle, so pruning it from the table during the wait does no harm. A
// reply comes at once when there are items past `from` or an end, else after at most 5 s, empty
// and with a null end, which tells the asker to ask again.
asio::awaitable<WorkReply> watch(RunRef run, json::value body) {
  const std::uint64_t from = count_of(member(body, "from"));
  const auto deadline = std::chrono::steady_clock::now() + watch_wait;
  for (;;) {
    // Taken before the look at the news, so that an item recorded between the look and the wait is
    // not missed.
    auto ticket = run->news_signal.ticket();
    {
      // Held for the look only and let go before the wait, since `run_news_sink` needs it to add
      // the very item waited for.
      std::lock_guard hold(run->lock);
      const auto& news = run->state.news;
      if (news.size() > from) {
        const std::size_t n = std::min<std::size_t>(watch_items, news.size() - from);
        json::array items(news.begin() + static_cast<std::ptrdiff_t>(from),
                          news.begin() + static_cast<std::ptrdiff_t>(from + n));
        // The end goes out only with the last item. With 1200 items and an ended run, `from` 0
        // gives 500 and a null end, 500 gives 500 more, and 1000 gives the last 200 with the end.
        json::value end = from + n == news.size() && run->state.end ? *run->state.end : json::value(nullptr);
        co_return done(json::object{{"news", std::move(items)}, {"end", std::move(end)}});
      }
      if (run->state.end) co_return done(json::object{{"news", json::array{}}, {"end", *run->state.end}});
    }
    // Counted anew on each turn, so wake-ups do not stretch the wait beyond the first deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    auto waiting = OneShot<bool>::wait(ticket, left);
    if (!co_await std::move(waiting)) break;
  }
  co_return done(json::object{{"news", json::array{}}, {"end", nullptr}});
}

WorkReply decide(App& app, const RunRef& run, const json::value& body) {
  static constexpr std::array<std::string_view, 4> answers{"yes", "no", "always", "all"};
  const std::string answer = field(body, "answer");
  if (std::ranges::find(answers, answer) == answers.end()) return refused(400, "That is not an answer");
  const std::string id = field(body, "id");
  std::optional<std::string> stored;
  {
    std::lock_guard hold(run->lock);
    if (auto it = run->state.cards.find(id); it != run->state.cards.end()) stored = it->second;
  }
  // The hash ties the answer to the card as it was shown; if the card has changed or stopped
  // waiting since, a "yes" must not reach what it has become.
  if (card_hash_differs(stored, body)) return refused(409, not_waiting);
  if (app.tools) tools::answer_card(*app.tools, id, answer);
  return done();
}

asio::awaitable<WorkReply> diff_or_undo(std::shared_ptr<App> app, json::value body, std::string requester, bool is_diff) {
  const std::string id = field(body, "id");
  // Ownership comes from the store, where `run_news_sink` had the card's computer remembered, not
  // from the run; so a change can still be shown or undone after its run has left the table.
  if (!card_is_from(store_read(*app->store, "far"), id, requester)) co_return refused(404, not_known);
  if (!app->tools) co_return refused(400, "The file tools are not ready yet");
  auto working = tools::on_blocking_pool<std::optional<Result<json::value>>>(
      *app->tools,
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      [app, id, is_diff]() -> std::optional<Result<json::value>> {
        if (is_diff) return change_diff(*app, id);
        auto undone = tools::undo_change(*app->tools, id);
        if (!undone) return Result<json::value>(fail(undone.error()));
        return Result<json::value>(json::value(nullptr));
      },
      std::nullopt);
  auto result = co_await std::move(working);
  // Two layers of failure: an empty outer value means the work never gave a result, while an error
  // inside is the tools' own sentence about this change.
  if (!result) co_return refused(400, "That work stopped before it gave a result");
  if (!*result) co_return refused(409, result->error());
  if (is_diff) co_return done(json::object{{"diff", std::move(**result)}});
  co_return done();
}

WorkReply look(Far& far, App& app) {
  json::array folders;
  if (auto saved = setting_value(*app.store, "folders"); saved && saved->is_array()) {
    const auto& list = saved->as_array();
    // One entry that is not a string makes the whole list count as unreadable, and no folders are
    // given.
    if (std::ranges::all_of(list, [](const json::value& v) { return v.is_string(); })) {
      for (const auto& v : list) {
        std::error_code ec;
        // With the error code, a path that cannot be examined counts as no directory instead of
        // throwing.
        if (fs::is_directory(fs::path(std::string(v.as_string())), ec)) folders.push_back(v);
      }
    }
  }
  return done(json::object{{"name", this_device(*far.sync).second}, {"folders", std::move(folders)}});
}

asio::awaitable<WorkReply> find(std::shared_ptr<App> app, json::value body) {
  std::optional<std::string> asked;
  if (auto folder = text_member(body, "folder")) asked = std::string(*folder);
  auto folder = check_picked_folder(*app, asked);
  if (!folder) co_return refused(400, folder.error());
  if (!*folder) co_return refused(400, "This chat has no folder");
  if (!app->tools) co_return refused(400, "The file tools are not ready yet");
  auto reading = tools::on_blocking_pool<Result<tools::FolderPicture>>(
      *app->tools,
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      [root = **folder, address = field(body, "address")] { return tools::resolve_folder_file(root, address); },
      fail("The file tool stopped"));
  auto picture = co_await std::move(reading);
  if (!picture) co_return refused(400, picture.error());
  co_return done(json::object{{"name", picture->label}, {"mime", picture->mime}, {"data", base64_encode(picture->bytes)}});
}

WorkReply picture(App& app, const RunRef& run, const json::value& body) {
  const std::string path = field(body, "path");
  bool shown = false;
  {
    std::lock_guard hold(run->lock);
    // Only paths that this run's own news mentioned may be read, so the body cannot name some
    // other stored picture. A path not shown and a picture that cannot be read get the same reply.
    shown = run->state.pictures.contains(path);
  }
  auto bytes = shown ? read_stored_picture(*app.store, path) : fail("not shown");
  if (!bytes) return refused(404, "That picture is not there any more");
  return done(json::object{{"mime", picture_mime_by_name(path)}, {"data", base64_encode(*bytes)}});
}

void drop(Far& far, App& app, const json::value& body, const sync::Peer& requester) {
  auto pane = far_pane_name(requester.id, field(body, "pane"));
  if (!pane) return;
  std::vector<RunRef> of_pane;
  {
    std::lock_guard hold(far.work->runs_lock);
    for (const auto& [id, run] : far.work->runs) {
      // Ended runs are taken too; their stop task sees the end at its first pass and does nothing.
      if (run->pane == *pane) of_pane.push_back(run);
    }
  }
  for (auto& run : of_pane) stop_run(far, std::move(run));
  shelf::forget_pane(app, *pane);
}

}  // namespace

// The caller holds `runs_lock`. Ids are gathered first and erased afterwards, because erasing
// would disturb the walk over the table.
void prune_ended(WorkTables& work, std::chrono::steady_clock::time_point now) {
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> ended;
  for (const auto& [id, run] : work.runs) {
    std::lock_guard hold(run->lock);
    if (run->state.end && run->state.ended_at) ended.emplace_back(*run->state.ended_at, id);
  }
  std::ranges::sort(ended);
  for (std::size_t i = 0; i < ended.size(); ++i) {
    // Sorted oldest first, so the low places go: with 53 ended runs, places 0, 1 and 2 satisfy i +
    // 50 < 53 and are erased, and the newest 50 stay unless they are over a day old.
    const bool beyond = i + ended_kept < ended.size();
    if (beyond || now - ended[i].first > ended_for) work.runs.erase(ended[i].second);
  }
}

// Neither part may contain a colon, so two different pairs cannot give the same name: "pc-1" and
// "chat-2" give "far:pc-1:chat-2". Having the device in the name keeps each computer to its own
// panes.
std::optional<std::string> far_pane_name(std::string_view device, std::string_view pane) {
  if (!pane_part(device) || !pane_part(pane)) return std::nullopt;
  return "far:" + std::string(device) + ":" + std::string(pane);
}

asio::awaitable<WorkReply> work_route(std::shared_ptr<Far> far, std::string kind, sync::Peer requester,
                                      std::string body) {
  if (!far) co_return refused(500, "Corvella is closing");
  auto parsed = parse_json(body);
  if (!parsed) co_return refused(400, "That could not be read");
  auto serving = far_server(std::move(far), std::move(kind), std::move(*parsed), std::move(requester));
  co_return co_await std::move(serving);
}

asio::awaitable<WorkReply> far_server(std::shared_ptr<Far> far, std::string kind, json::value body,
                                      sync::Peer requester) {
  // This handle keeps the application alive for the whole request, including the helpers that take
  // it by reference.
  auto app = far_app(*far);
  if (!app || !app->store) co_return refused(500, "Corvella is closing");
  if (kind == "run") co_return start_run(far, body, requester);
  if (kind == "look") co_return look(*far, *app);
  if (kind == "pic") {
    auto saved = save_far_picture(*app->store, body);
    if (!saved) co_return refused(400, saved.error());
    co_return done(std::move(*saved));
  }
  if (kind == "diff" || kind == "undo") {
    auto working = diff_or_undo(app, body, requester.id, kind == "diff");
    co_return co_await std::move(working);
  }
  if (kind == "find") {
    auto finding = find(app, body);
    co_return co_await std::move(finding);
  }
  if (kind == "drop") {
    drop(*far, *app, body, requester);
    co_return done();
  }
  static constexpr std::array<std::string_view, 5> of_a_run{"watch", "stop", "steer", "decide", "picture"};
  // Unknown kinds are turned away before the run is looked up, so they get 404 and not the reply
  // for a gone run.
  if (std::ranges::find(of_a_run, kind) == of_a_run.end()) co_return refused(404, "No such thing");
  auto run = run_of_request(*far, requester.id, body);
  if (!run) co_return std::move(run.error());
  if (kind == "watch") {
    auto watching = watch(*run, body);
    co_return co_await std::move(watching);
  }
  if (kind == "stop") {
    // Replies as soon as the stopping has started; the asker learns of the actual end from
    // "watch".
    stop_run(*far, *run);
    co_return done();
  }
  if (kind == "steer") {
    // The pane is the run's own, not one named in the body.
    auto steering = engines::steer_turn(app, (*run)->pane, field(body, "text"));
    const bool into = co_await std::move(steering);
    co_return done(json::object{{"into", into}});
  }
  if (kind == "decide") co_return decide(*app, *run, body);
  // Only "picture" is left of the five kinds; a kind added to that list needs its own branch
  // above.
  co_return picture(*app, *run, body);
}

}  // namespace corvella::far
