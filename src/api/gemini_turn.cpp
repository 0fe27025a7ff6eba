#include "api/gemini_turn.h"

#include <mutex>

#include "api/addresses.h"
#include "api/errors.h"
#include "api/gemini_tools.h"
#include "api/key_answer.h"
#include "api/plain_answer.h"
#include "api/requests.h"
#include "core/app_state.h"
#include "core/off_workers.h"
#include "core/prices.h"
#include "core/turn.h"
#include "core/usage_news.h"
#include "local/door.h"
#include "projects/projects.h"
#include "rules/commands.h"
#include "rules/prompts.h"
#include "tools/catalogue.h"
#include "tools/tool_state.h"
#include "tools/work.h"
#include "util/http.h"
#include "util/lines.h"

#include "util/asio_frames.h"

namespace corvella::api {

namespace {

constexpr const char* unreachable_text = "The company's server could not be reached";
constexpr const char* broken_text = "The connection broke in the middle of the answer";
constexpr const char* no_answer_text = "Gemini sent no answer";
// An error body is read for its message only; more than this is not a message.
constexpr std::size_t largest_error_body = 1u << 20;

// One request's answer as it streams in: the HTTP client's thread feeds it, the turn reads it once the
// transfer has ended. It shares the tally, so that a transfer still ending never writes into a turn
// that is gone.
struct Exchange {
  Exchange(engines::NewsFn news, std::shared_ptr<GeminiTally> t, std::string key)
      : tally(std::move(t)), stream(std::move(news), *tally, std::move(key)) {}
  std::shared_ptr<GeminiTally> tally;
  std::mutex lock;
  GeminiStream stream;
  LineBuffer lines;
  std::string error_body;
  std::optional<std::string> failure;  // an error event of the stream
  bool cut = false;                    // a line past the reader's limit

  bool piece(const http::Response& head, std::string_view bytes) {
    std::lock_guard hold(lock);
    if (head.status < 200 || head.status > 299) {
      if (error_body.size() + bytes.size() > largest_error_body) return false;
      error_body.append(bytes);
      return true;
    }
    auto values = split_lines(lines, bytes);
    if (!values) {
      cut = true;
      return false;
    }
    for (const auto& v : *values) {
      if (!v.is_object()) continue;
      if (auto f = stream.take(v)) {
        failure = std::move(f);
        return false;
      }
    }
    return true;
  }
};

struct Answer {
  http::Response response;
  std::shared_ptr<Exchange> exchange;
};

// What one turn holds. Its token use is booked once: by the turn when it ends, or here when the turn's
// frame goes without ending (the runtime stopped under it).
struct Turn {
  std::shared_ptr<App> app;
  engines::Pick pick;
  engines::SignIn budget;
  engines::NewsFn news;
  StopRef stop;
  std::string door, system, url;
  json::array tools, contents;
  std::optional<std::string> level;
  std::shared_ptr<GeminiTally> tally = std::make_shared<GeminiTally>();
  bool counting = false;  // from the first request on
  bool booked = false;

  Turn() = default;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    if (counting && !booked) {
      if (auto item = usage_item()) news(*item);
    }
  }

  bool stopped() const { return stop && stop->signalled(); }

  // The tally's news item, priced; nothing when no token was counted.
  std::optional<json::value> usage_item() {
    booked = true;
    TurnUsage& u = tally->usage;
    if (u.in + u.out == 0) return std::nullopt;
    u.usd = engines::model_cost_usd(pick.model, u);
    return engines::usage_news(u);
  }
};

// Sends one body and waits for the whole answer, which streams into the exchange meanwhile. The body is
// taken by value: the coroutine starts only when awaited, after a temporary would be gone.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by its turn
asio::awaitable<Answer> post_once(Turn& t, json::object body) {
  http::Options request = api_http_client();
  request.method = "POST";
  request.url = t.url;
  request.headers.emplace_back("Content-Type", "application/json");
  key_test_headers(request, "gemini", t.budget.key);
  request.body = to_json(body);
  auto exchange = std::make_shared<Exchange>(t.news, t.tally, t.budget.key);
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  http::BodySink sink = [exchange](const http::Response& head, std::string_view bytes) {
    return exchange->piece(head, bytes);
  };
  auto fetching = http::fetch_async(std::move(request), std::move(sink), t.stop);
  http::Response response = co_await std::move(fetching);
  co_return Answer{std::move(response), std::move(exchange)};
}

json::object function_response(const GeminiCall& call, const CallEnd& end) {
  json::object response;
  response[end.failed ? "error" : "result"] = end.result;
  json::object inner;
  inner["name"] = call.name;
  inner["response"] = std::move(response);
  return json::object{{"functionResponse", std::move(inner)}};
}

void send_all(const engines::NewsFn& news, const json::array& items) {
  for (const auto& item : items) news(item);
}

// Everything after the model check; the caller books the tally.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by its caller
asio::awaitable<Result<>> run_passes(Turn& t, std::string pane, std::vector<engines::Message> messages,
                                     std::filesystem::path folder) {
  App& app = *t.app;
  if (!app.tools) co_return fail("The file tools did not answer");
  t.door = hub::open_tool_door(*app.tools, pane, folder, "local");
  auto listing = gemini_tools(t.door, t.stop);
  auto listed = co_await std::move(listing);
  if (t.stopped()) co_return fail(engines::stopped_text);
  if (!listed) co_return fail(listed.error());
  t.tools = std::move(*listed);

  auto preparing = engines::off_the_workers(app.runtime, [&]() -> Result<json::array> {
    std::vector<std::string> commands;
    if (app.tools->commands) commands = rules::allowed_commands(*app.tools->commands, folder);
    t.system = tools::commands_prompt(folder, commands) + rules::rules_prompt(folder) +
               projects::project_notes_prompt(pane);
    // The chat's own entries are those of a plain answer on the key; its instructions are not.
    auto built = api_request_body(t.pick, messages, "");
    if (!built) return fail(built.error());
    json::value* contents = built->body.if_contains("contents");
    return contents && contents->is_array() ? std::move(contents->get_array()) : json::array{};
  });
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return fail(prepared.error());
  t.contents = std::move(*prepared);
  t.url = gemini_api_address() + "/v1beta/models/" + t.pick.model + ":streamGenerateContent?alt=sse";
  t.level = t.pick.level;
  t.counting = true;

  for (int requests = 0; requests < gemini_most_requests;) {
    const int pass = requests;
    if (t.stopped()) co_return fail(engines::stopped_text);
    auto posting = post_once(t, gemini_request_body(t.system, t.contents, t.tools, t.level));
    Answer answer = co_await std::move(posting);
    ++requests;
    if (pass == 0 && !t.stopped() && answer.response.status == 400) {
      // The model may not take a thinking level; once more without it, for the rest of the turn.
      t.level.reset();
      auto reposting = post_once(t, gemini_request_body(t.system, t.contents, t.tools, t.level));
      answer = co_await std::move(reposting);
    }
    if (t.stopped()) co_return fail(engines::stopped_text);
    const http::Response& r = answer.response;
    Exchange& got = *answer.exchange;
    if (!r.answered()) co_return fail(unreachable_text);
    if (r.status < 200 || r.status > 299) co_return fail(refusal_text("gemini", r.status, got.error_body, t.budget.key));
    std::vector<GeminiCall> calls;
    json::array parts;
    {
      std::lock_guard hold(got.lock);
      got.stream.finish();
      if (got.failure) co_return fail(*got.failure);
      if (got.cut || !r.complete()) co_return fail(broken_text);
      calls = std::move(got.stream.calls());
      parts = std::move(got.stream.parts());
    }
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    std::erase_if(calls, [](const GeminiCall& c) { return c.name.empty(); });
    if (calls.empty()) {
      if (t.tally->text_seen || t.tally->usage.out > 0) co_return Result<>{};
      co_return fail(no_answer_text);
    }
    // The calls are paid for by the next request: none of them runs once the month's dollars are spent.
    if (auto cost = engines::model_cost_usd(t.pick.model, t.tally->usage); cost && *cost >= t.budget.left)
      co_return fail(engines::key_limit_text);
    t.contents.push_back(json::object{{"role", "model"}, {"parts", std::move(parts)}});
    json::array responses;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const GeminiCall& call = calls[i];
      std::string id = "g" + std::to_string(pass) + "-" + std::to_string(i);
      send_all(t.news, gemini_call_news(id, call.name, call.args, std::nullopt));
      auto calling = local::door_tool_call(t.door, call.name, to_json(call.args), t.stop);
      std::string result = co_await std::move(calling);
      if (t.stopped()) co_return fail(engines::stopped_text);
      const bool failed = result.starts_with("Error");
      CallEnd end{.failed = failed, .result = std::move(result)};
      send_all(t.news, gemini_call_news(id, call.name, call.args, end));
      responses.push_back(function_response(call, end));
    }
    t.contents.push_back(json::object{{"role", "user"}, {"parts", std::move(responses)}});
    t.news(json::object{{"status", "Working"}});
  }
  co_return fail("Gemini used tools " + std::to_string(gemini_most_requests) +
                 " times without finishing, so Corvella stopped it");
}

}  // namespace

std::string gemini_api_address() { return company_api_base("gemini"); }

json::object gemini_request_body(const std::string& system, const json::array& contents, const json::array& tools,
                                 const std::optional<std::string>& level) {
  json::object thinking;
  if (level) thinking["thinkingLevel"] = *level;
  thinking["includeThoughts"] = true;
  json::object body;
  body["systemInstruction"] = json::object{{"parts", json::array{json::object{{"text", system}}}}};
  body["contents"] = contents;
  if (!tools.empty()) body["tools"] = tools;
  body["generationConfig"] = json::object{{"thinkingConfig", std::move(thinking)}};
  return body;
}

json::array gemini_call_news(std::string_view id, std::string_view name, const json::value& args,
                             const std::optional<CallEnd>& end) {
  json::object block;
  if (!end) {
    block["type"] = "tool_use";
    block["id"] = id;
    block["name"] = std::string(team::own_tool_prefix) + std::string(name);
    block["input"] = args;
  } else {
    block["type"] = "tool_result";
    block["tool_use_id"] = id;
    block["is_error"] = end->failed;
    block["content"] = end->result;
  }
  json::object line;
  line["type"] = end ? "user" : "assistant";
  line["message"] = json::object{{"content", json::array{std::move(block)}}};
  return team::message_tool_uses(line);
}

GeminiStream::GeminiStream(engines::NewsFn news, GeminiTally& tally, std::string key)
    : news_(std::move(news)), tally_(tally), key_(std::move(key)), base_(tally.usage) {}

void GeminiStream::close_step() {
  if (!open_step_) return;
  news_(json::object{{"step", {{"id", *open_step_}, {"done", true}}}});
  open_step_.reset();
}

void GeminiStream::finish() { close_step(); }

std::optional<std::string> GeminiStream::take(const json::value& event) {
  if (const json::value* error = member(event, "error"); error && error->is_object()) {
    auto said = text_member(*error, "message");
    std::string message = mask_key(said ? std::string(*said) : std::string("Gemini stopped"), key_);
    const json::value* code = member(*error, "code");
    std::string text = (code ? to_json(*code) : std::string("null")) + " " + message;
    if (auto plain = classify_api_error("gemini", text)) return *plain;
    return "Gemini stopped: " + message;
  }
  const json::value* candidates = member(event, "candidates");
  const json::array* list = candidates ? candidates->if_array() : nullptr;
  const json::value* content = list && !list->empty() ? member(list->front(), "content") : nullptr;
  const json::value* parts = content ? member(*content, "parts") : nullptr;
  if (parts && parts->is_array()) {
    for (const auto& part : parts->get_array()) {
      if (bool_member(part, "thought") == true) {
        std::string_view text = text_member(part, "text").value_or("");
        if (!open_step_) {
          open_step_ = "think" + std::to_string(++tally_.think_steps);
          news_(json::object{{"status", "Thinking"},
                             {"step", {{"id", *open_step_}, {"kind", "think"}, {"more", text}}}});
        } else {
          news_(json::object{{"step", {{"id", *open_step_}, {"more", text}}}});
        }
        continue;
      }
      close_step();
      if (auto text = text_member(part, "text"); text && !text->empty()) {
        tally_.text_seen = true;
        news_(json::object{{"text", *text}});
      }
      if (const json::value* call = member(part, "functionCall"); call && call->is_object()) {
        const json::value* args = member(*call, "args");
        calls_.push_back(GeminiCall{std::string(text_member(*call, "name").value_or("")),
                                    args ? *args : json::value(nullptr)});
      }
      parts_.push_back(part);
    }
  }
  if (const json::value* m = member(event, "usageMetadata"); m && m->is_object()) {
    TurnUsage& u = tally_.usage;
    u.in = base_.in + count_of(member(*m, "promptTokenCount"));
    u.cached = base_.cached + count_of(member(*m, "cachedContentTokenCount"));
    u.out = base_.out + count_of(member(*m, "candidatesTokenCount")) + count_of(member(*m, "thoughtsTokenCount"));
    u.usd.reset();
    news_(json::object{{"tokens", u.out}});
  }
  return std::nullopt;
}

asio::awaitable<Result<>> gemini_key_turn(std::shared_ptr<App> app, std::string pane,
                                          std::vector<engines::Message> messages, std::filesystem::path folder,
                                          engines::Pick pick, engines::SignIn budget, engines::NewsFn news,
                                          StopRef stop) {
  // The model goes into the path, where a slash or a query would change what is asked.
  if (!usable_gemini_model(pick.model)) co_return fail("That model name does not work");
  Runtime* runtime = app->runtime;
  Turn t;
  t.app = std::move(app);
  t.pick = std::move(pick);
  t.budget = std::move(budget);
  t.news = std::move(news);
  t.stop = stop ? std::move(stop) : std::make_shared<StopHandle>();
  auto running = run_passes(t, std::move(pane), std::move(messages), std::move(folder));
  Result<> outcome = co_await std::move(running);
  if (t.counting) {
    if (auto item = t.usage_item()) {
      // The forwarder books the item in the ledger, a file write: off the async workers.
      auto booking = engines::off_the_workers(runtime, [&news = t.news, &item] { news(*item); });
      co_await std::move(booking);
    }
  }
  co_return outcome;
}

}  // namespace corvella::api
