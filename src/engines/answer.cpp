/*
 * Answers one question of a pane as a coroutine. answer_chat notes the question as running and
 * hands it to an Answer, whose run() first calls prepare() away from the workers, then picks a
 * way: a Claude key, the user's plan, or another saved key under the month's cap. A plan turn that
 * fails on a usage limit can go on to the key within the same run. Each way builds its request
 * through turn(), whose news forwarder books usage under "plan" or "api", so the spend read later
 * for the cap depends on that label.
 */
#include "engines/answer.h"

#include "api/backup.h"
#include "api/errors.h"
#include "api/key_answer.h"
#include "api/sign_in.h"
#include "core/app_state.h"
#include "core/limits.h"
#include "core/off_workers.h"
#include "core/prices.h"
#include "core/usage_news.h"
#include "engines/router.h"
#include "projects/folders.h"
#include "shell/attachments.h"
#include "store/keys.h"
#include "store/settings.h"
#include "store/usage.h"
#include "tools/skill_tools.h"
#include "util/text.h"

namespace corvella::engines {

namespace fs = std::filesystem;

namespace {

using Record = json::object;

// The flags are written when true and otherwise left out, so a plain failure is {"error": text}
// without "out" or "canPay".
Record error_record(std::string_view text, bool out = false, bool can_pay = false) {
  Record r;
  r["error"] = text;
  if (out) r["out"] = true;
  if (can_pay) r["canPay"] = true;
  return r;
}

// A "local" pick is not among these kinds, so prepare() leaves its saved key empty and on_key()
// would end it with an error.
bool has_saved_key_kind(std::string_view kind) { return kind == "claude" || kind == "codex" || kind == "gemini"; }

// What is settled before any model is asked: a record that ends the answer at once, or the accepted
// folder, the Claude key to answer on, and the saved key of the pick's company.
struct Prepared {
  std::optional<Record> ended;
  std::optional<fs::path> folder;
  std::optional<SignIn> claude_key;
  std::optional<std::string> saved_key;
};

// A file without a path passes, as do empty lists; one path outside the pictures folder is enough
// to refuse the whole chat.
bool pictures_are_there(Store& store, const std::vector<Message>& messages) {
  for (const auto& m : messages) {
    for (const auto* list : {&m.files, &m.made}) {
      for (const auto& file : *list) {
        if (file.path && !is_in_pictures_folder(store, *file.path)) return false;
      }
    }
  }
  return true;
}

// Runs before any turn and changes q.messages in place, so turns built later carry the skill's
// text. The first check that fails sets `ended` and skips the rest.
Prepared prepare(App& app, Question& q) {
  Prepared p;
  if (app.skills) add_skill_preface(*app.skills, q.messages);
  auto folder = check_picked_folder(app, q.folder);
  if (!folder) {
    p.ended = error_record(folder.error());
    return p;
  }
  p.folder = *folder;
  {
    // The lock covers both the lookup and the error text, since both read the shared list. While
    // no list is loaded the pick passes unchecked.
    std::lock_guard hold(app.models.lock);
    if (app.models.models && !pick_in_model_list(*app.models.models, q.pick)) {
      p.ended = error_record(no_model_text(*app.models.models, false));
      return p;
    }
  }
  Store& store = *app.store;
  if (!pictures_are_there(store, q.messages)) {
    p.ended = error_record("A picture in this chat is not there any more");
    return p;
  }
  if (q.pick.kind == "claude") {
    // Three results are told apart here: an error ends the answer, a sign-in holding a key is used
    // at once, and an empty one goes on without a Claude key.
    auto sign_in = claude_sign_in(store, q.use_key);
    if (!sign_in) {
      p.ended = error_record(sign_in.error(), true);
      return p;
    }
    if (*sign_in) {
      p.claude_key = std::move(**sign_in);
      return p;
    }
  }
  // Read even when the plan will be tried first, because run() needs to know after a used-up plan
  // whether there is a key to fall back on.
  if (has_saved_key_kind(q.pick.kind)) p.saved_key = read_saved_key(store, q.pick.kind);
  return p;
}

// A missing or non-numeric cap counts as 0, and on_key() compares with >=, so the key is then
// refused even when nothing has been spent.
double cap_of(Store& store, std::string_view kind) {
  json::object caps = backup_setting(store).caps;
  const json::value* cap = caps.if_contains(kind);
  return cap ? number_of(*cap).value_or(0) : 0;
}

// Lives in answer_chat's frame for the whole run. Its lambdas and coroutines reach the question
// through `this`, so the object must outlast every await in run().
class Answer {
 public:
  Answer(std::shared_ptr<App> app, NewsFn sink, Question q, Answerers answerers)
      : app_(std::move(app)), sink_(std::move(sink)), q_(std::move(q)), run_(std::move(answerers)) {}

  asio::awaitable<Record> run() {
    // g++ 12 mishandles temporaries inside a co_await expression, so every call below is made first
    // and its awaitable awaited by name.
    auto preparing = off_the_workers(app_->runtime, [this] { return prepare(*app_, q_); });
    auto p = co_await std::move(preparing);
    if (p.ended) co_return *p.ended;
    // A stop pressed while prepare() was running is noticed here, before a turn is started.
    if (app_->engines && question_stopped(*app_->engines, q_.pane)) co_return error_record(stopped_text);
    folder_ = p.folder;
    if (p.claude_key) {
      auto answering = on_claude_key(std::move(*p.claude_key));
      co_return co_await std::move(answering);
    }
    if (!q_.use_key) {
      auto running = run_.engine_turn(app_, turn("plan", std::nullopt));
      auto outcome = co_await std::move(running);
      if (outcome) co_return Record{};
      const std::string& failure = outcome.error();
      // Nothing but a usage limit may lead to the key: a stop, a local model's failure or any
      // other error ends the answer with its own text.
      if (failure == stopped_text || q_.pick.kind == "local" || !is_usage_limit_text(failure))
        co_return error_record(failure);
      // The plan is used up: the saved key may take over.
      if (!p.saved_key) co_return error_record(failure, true);
      auto reading = off_the_workers(app_->runtime, [this] { return backup_setting(*app_->store).auto_switch; });
      bool switch_on = co_await std::move(reading);
      // "canPay" is set in this one case, where a key is saved but the automatic switch is off.
      if (!switch_on) co_return error_record(failure, true, true);
      if (q_.pick.kind == "claude") {
        // The first sign-in was asked with use_key false and gave no key; passing true asks for
        // the key this time.
        auto signing_in = off_the_workers(app_->runtime, [this] { return claude_sign_in(*app_->store, true); });
        auto sign_in = co_await std::move(signing_in);
        if (!sign_in) co_return error_record(sign_in.error(), true);
        auto answering = on_claude_key(std::move(**sign_in));
        co_return co_await std::move(answering);
      }
    }
    auto answering = on_key(std::move(p.saved_key));
    co_return co_await std::move(answering);
  }

 private:
  // The question's fields are passed without being moved out of q_, because a second turn may be
  // built from them after the plan's turn failed.
  TurnRequest turn(std::string way, std::optional<SignIn> sign_in) {
    return TurnRequest{q_.pane,  q_.pick, q_.messages, folder_,
                       make_news_forwarder(app_, sink_, q_.pane, q_.pick, q_.observer, std::move(way)),
                       std::move(sign_in)};
  }

  asio::awaitable<Record> on_claude_key(SignIn key) {
    auto answering = api::claude_key_turn(app_, turn("api", std::move(key)), run_.engine_turn);
    co_return co_await std::move(answering);
  }

  // ChatGPT and Gemini on the saved key: the month's cap first, then the engine in a folder or the
  // company's HTTP API without one.
  asio::awaitable<Record> on_key(std::optional<std::string> key) {
    if (!key) co_return error_record("No API key saved for this company");
    const std::string& kind = q_.pick.kind;
    // Both figures are read in one trip off the workers. `kind` refers into q_, which stays in
    // place while this coroutine waits.
    auto reading = off_the_workers(app_->runtime, [&] { return std::pair{cap_of(*app_->store, kind), api_spend(*app_->store, kind)}; });
    auto [cap, spent] = co_await std::move(reading);
    if (spent >= cap) co_return error_record(api::cap_reached_text(api::company_name(kind), cap), true);
    if (!folder_) {
      // The turn is given what is left of the month: with a cap of 20 and 12.5 spent, it gets 7.5.
      auto running = run_.api_answer(app_, turn("api", SignIn{*key, cap - spent}));
      auto outcome = co_await std::move(running);
      if (outcome) co_return Record{};
      // The failure text goes through mask_key with the key before it reaches the page, as an
      // error may quote the key.
      co_return error_record(api::mask_key(outcome.error(), *key));
    }
    // An engine turn in a folder is held to the cap by its cost, so a model without a known price
    // is refused before it starts.
    if (!model_cost_usd(q_.pick.model, TurnUsage{})) {
      co_return error_record("Corvella does not know what " + q_.pick.model +
                                 " costs on an API key, so it could not keep your monthly limit. Pick another " +
                                 api::company_name(kind) + " model.",
                             true);
    }
    // Spend is read again just before the engine starts, so that usage booked since the first read
    // lowers the remaining allowance.
    auto rereading = off_the_workers(app_->runtime, [&] { return api_spend(*app_->store, kind); });
    spent = co_await std::move(rereading);
    auto request = turn("api", SignIn{*key, cap - spent});
    // Sent through the request's own forwarder before the engine runs, so the page hears of paid
    // use first.
    request.news(json::object{{"paid", true}});
    auto running = run_.engine_turn(app_, std::move(request));
    auto outcome = co_await std::move(running);
    co_return api::key_answer_record(kind, cap, outcome, *key);
  }

  std::shared_ptr<App> app_;
  NewsFn sink_;
  Question q_;
  Answerers run_;
  std::optional<fs::path> folder_;
};

}  // namespace

NewsFn make_news_forwarder(const std::shared_ptr<App>& app, NewsFn sink, std::string pane, Pick pick,
                           NewsFn observer, std::string way) {
  // The store, not the App: the forwarder is kept in the App's own records (the pane's tool record, its
  // Claude process's turn), and holding the App there would keep it alive through itself.
  return [store = app->store, sink = std::move(sink), pane = std::move(pane), pick = std::move(pick),
          observer = std::move(observer), way = std::move(way)](const json::value& item) {
    // The observer and the store may be missing, but the sink is called unconditionally and must
    // not be empty. Usage is booked before the page hears of the item.
    if (observer) observer(item);
    if (store) book_usage_item(*store, way, pick, item);
    sink(json::object{{"pane", pane}, {"news", item}});
  };
}

// Malformed groups or models are passed over rather than ending the search, so a later entry with
// the same id can still match.
bool pick_in_model_list(const json::value& list, const Pick& pick) {
  if (!list.is_array()) return false;
  for (const auto& group : list.get_array()) {
    if (text_member(group, "id") != pick.kind) continue;
    const json::value* models = member(group, "models");
    if (!models || !models->is_array()) continue;
    for (const auto& model : models->get_array()) {
      if (text_member(model, "id") != pick.model) continue;
      // A pick without a level matches on the model alone; one with a level needs that model to
      // list it.
      if (!pick.level) return true;
      const json::value* levels = member(model, "levels");
      if (!levels || !levels->is_array()) continue;
      for (const auto& level : levels->get_array()) {
        if (level.is_string() && level.get_string() == *pick.level) return true;
      }
    }
  }
  return false;
}

void add_skill_preface(rules::SkillsList& skills, std::vector<Message>& messages) {
  // Until the skills scan is marked finished, or when the last message is not the user's, the text
  // goes on as typed.
  if (!skills.scanned.load(std::memory_order_acquire) || messages.empty() || messages.back().role != "user") return;
  Message& last = messages.back();
  std::string_view typed = corvella::trim_white_space(last.text);
  if (!typed.starts_with('/')) return;
  // "/sum last week" gives the name "sum" and the request "last week"; "/sum" alone leaves the
  // request empty and gets the default sentence below.
  auto [name, rest] = corvella::split_at_white_space(typed.substr(1));
  std::string_view request = corvella::trim_white_space(rest);
  auto skill = tools::skill_file_text(skills, name);
  if (!skill) return;
  std::string text = "[The user loaded a skill for this message. Follow it.]\n<skill>\n" + *skill + "\n</skill>\n\n";
  text += request.empty() ? std::string_view("Use this skill now.") : request;
  // `name` and `request` are views into last.text, so the new text is built completely before it
  // replaces the old one.
  last.text = std::move(text);
}

asio::awaitable<json::object> answer_chat(std::shared_ptr<App> app, NewsFn sink, Question question,
                                          Answerers answerers) {
  // The question is noted until its frame ends, however it ends.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a struct, not a coroutine
  struct Noted {
    // Holds its own copies, since app and question are moved into the Answer below. Declared
    // before it, it is destroyed after it, so the question is ended last.
    std::shared_ptr<EngineState> engines;
    std::string pane;
    ~Noted() {
      if (engines) end_question(*engines, pane);
    }
  } noted{app->engines, question.pane};
  if (noted.engines) begin_question(*noted.engines, noted.pane);
  Answer answer(std::move(app), std::move(sink), std::move(question), std::move(answerers));
  auto answering = answer.run();
  co_return co_await std::move(answering);
}

}  // namespace corvella::engines
