#include "api/plain_answer.h"

#include "api/addresses.h"
#include "api/errors.h"
#include "api/key_answer.h"
#include "api/requests.h"
#include "core/app_state.h"
#include "core/engine_state.h"
#include "core/off_workers.h"
#include "core/prices.h"
#include "core/usage_news.h"
#include "projects/projects.h"
#include "util/lines.h"
#include "util/text.h"

#include "util/asio_frames.h"

namespace corvella::api {

namespace {

constexpr const char* unreachable_text = "The company's server could not be reached";
constexpr const char* broken_text = "The connection broke in the middle of the answer";
constexpr std::size_t shown_message_chars = 250;
// An error body is read for its message only; more than this is not a message.
constexpr std::size_t largest_error_body = 1u << 20;

// What one streamed answer has gathered. Filled on the HTTP client's thread while the body comes, read
// by the task once the transfer has ended.
struct Reading {
  std::string kind;
  engines::NewsFn news;
  StopRef stop;
  LineBuffer lines;
  TurnUsage usage;
  std::optional<std::string> failure;  // the last failure event of the stream
  std::optional<std::string> cut;      // the stream could not be read on
  std::string error_body;

  void take(const json::value& v) {
    if (kind == "codex") {
      if (text_member(v, "type") == "response.output_text.delta") send_text_piece(news, member(v, "delta") ? *member(v, "delta") : json::value());
      const json::value* response = member(v, "response");
      if (const json::value* u = response ? member(*response, "usage") : nullptr; u && u->is_object()) {
        const json::value* details = member(*u, "input_tokens_details");
        usage = TurnUsage{.usd = std::nullopt, .in = count_of(member(*u, "input_tokens")),
                          .cached = count_of(details ? member(*details, "cached_tokens") : nullptr),
                          .out = count_of(member(*u, "output_tokens"))};
      }
      auto type = text_member(v, "type");
      if (type == "response.failed" || type == "error") {
        const json::value* error = response ? member(*response, "error") : nullptr;
        if (auto m = error ? text_member(*error, "message") : std::nullopt) {
          failure = std::string(*m);
        } else if (auto own = text_member(v, "message")) {
          failure = std::string(*own);
        } else {
          failure = "ChatGPT stopped";
        }
      }
      return;
    }
    const json::value* candidates = member(v, "candidates");
    if (candidates && candidates->is_array() && !candidates->get_array().empty()) {
      const json::value* content = member(candidates->get_array().front(), "content");
      const json::value* parts = content ? member(*content, "parts") : nullptr;
      if (parts && parts->is_array()) {
        for (const auto& part : parts->get_array()) {
          if (bool_member(part, "thought") == true) continue;
          if (const json::value* text = member(part, "text")) send_text_piece(news, *text);
        }
      }
    }
    if (const json::value* m = member(v, "usageMetadata"); m && m->is_object()) {
      usage = TurnUsage{.usd = std::nullopt, .in = count_of(member(*m, "promptTokenCount")),
                        .cached = count_of(member(*m, "cachedContentTokenCount")),
                        .out = count_of(member(*m, "candidatesTokenCount")) + count_of(member(*m, "thoughtsTokenCount"))};
    }
  }

  // Each piece of the body as it comes; false ends the transfer.
  bool piece(const http::Response& head, std::string_view bytes) {
    if (stop->signalled()) return false;
    if (head.status < 200 || head.status > 299) {
      // Past the limit the refusal is read with what came so far.
      if (error_body.size() + bytes.size() > largest_error_body) return false;
      error_body.append(bytes);
      return true;
    }
    auto values = split_lines(lines, bytes);
    if (!values) {
      cut = values.error();
      return false;
    }
    for (const auto& v : *values) {
      if (stop->signalled()) return false;
      take(v);
    }
    return true;
  }
};

// The forwarder books the item in the ledger, a file write: off the async workers.
asio::awaitable<void> send_usage(Runtime* runtime, engines::NewsFn news, TurnUsage usage) {
  json::value item = engines::usage_news(usage);
  if (!runtime) {
    news(item);
    co_return;
  }
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  auto sending = runtime->run_blocking([news = std::move(news), item = std::move(item)] { news(item); });
  co_await std::move(sending);
}

struct Attempt {
  http::Response answer;
  std::shared_ptr<Reading> reading;
};

// One POST of the body, read as it comes.
asio::awaitable<Attempt> post_once(std::string url, std::string body, engines::TurnRequest turn, StopRef stop) {
  const std::string& kind = turn.pick.kind;
  http::Options request = api_http_client();
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  key_test_headers(request, kind, turn.sign_in->key);
  request.body = std::move(body);
  auto reading = std::make_shared<Reading>(Reading{.kind = kind, .news = turn.news, .stop = stop});
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  http::BodySink sink = [reading](const http::Response& head, std::string_view bytes) { return reading->piece(head, bytes); };
  auto fetching = http::fetch_async(std::move(request), std::move(sink), std::move(stop));
  http::Response answer = co_await std::move(fetching);
  co_return Attempt{std::move(answer), std::move(reading)};
}

// The outcome, and the use to book when the stream counted any.
struct Answered {
  Result<> outcome;
  std::optional<TurnUsage> usage;
};

asio::awaitable<Answered> request_answer(std::shared_ptr<App> app, engines::TurnRequest turn, StopRef stop) {
  const std::string kind = turn.pick.kind;
  const std::string key = turn.sign_in->key;
  std::string pane = turn.pane;
  auto building = engines::off_the_workers(app->runtime, [&] {
    return api_request_body(turn.pick, turn.messages, projects::project_notes_prompt(pane));
  });
  auto built = co_await std::move(building);
  if (!built) co_return Answered{fail(built.error())};
  json::object body = std::move(built->body);
  std::string url = company_api_base(kind) + built->path;

  auto posting = post_once(url, to_json(body), turn, stop);
  Attempt first = co_await std::move(posting);
  if (!stop->signalled() && first.answer.status == 400 && body.contains("generationConfig")) {
    // The model may not take the thinking level; once more without it.
    body.erase("generationConfig");
    auto reposting = post_once(url, to_json(body), turn, stop);
    first = co_await std::move(reposting);
  }
  const http::Response& answer = first.answer;
  Reading& reading = *first.reading;
  if (stop->signalled()) co_return Answered{fail(engines::stopped_text)};
  if (!answer.answered()) co_return Answered{fail(unreachable_text)};
  // A refusal without a body never reaches the sink.
  if (answer.status < 200 || answer.status > 299)
    co_return Answered{fail(refusal_text(kind, answer.status, reading.error_body, key))};
  std::optional<TurnUsage> usage;
  if (reading.usage.in + reading.usage.out > 0) {
    usage = reading.usage;
    usage->usd = engines::model_cost_usd(turn.pick.model, *usage);
  }
  if (reading.cut) co_return Answered{fail(*reading.cut), usage};
  if (!answer.complete()) co_return Answered{fail(broken_text), usage};
  if (reading.failure) co_return Answered{fail(mask_key(*reading.failure, key)), usage};
  co_return Answered{Result<>{}, usage};
}

}  // namespace

std::string refusal_text(std::string_view kind, long status, std::string_view body, std::string_view key) {
  std::string message;
  boost::system::error_code ec;
  json::value parsed = json::parse(body, ec);
  if (!ec) {
    const json::value* error = member(parsed, "error");
    if (auto m = error ? text_member(*error, "message") : std::nullopt) message = *m;
  }
  // Before the cut, so that no piece of a key that a company echoes survives it.
  message = mask_key(is_valid_utf8(message) ? message : lossy_utf8(message), key);
  if (auto plain = classify_api_error(kind, std::to_string(status) + " " + message)) return *plain;
  return "API key call failed (" + std::to_string(status) + "): " + first_chars_text(message, shown_message_chars);
}

void send_text_piece(const engines::NewsFn& news, const json::value& value) {
  if (value.is_string() && !value.get_string().empty()) news(json::object{{"text", value}});
}

asio::awaitable<Result<>> plain_key_answer(std::shared_ptr<App> app, engines::TurnRequest turn) {
  if (!turn.sign_in) co_return fail("No API key saved for this company");
  auto stop = std::make_shared<StopHandle>();
  const std::string pane = turn.pane;
  {
    // Keyed by pane: a second answer would take the first one's place, and "stop" could not reach it.
    std::lock_guard hold(app->api_stops_lock);
    if (app->api_stops.contains(pane)) co_return fail("This chat is still answering");
    app->api_stops.emplace(pane, stop);
  }
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a struct, not a coroutine
  struct Entry {
    std::shared_ptr<App> app;
    std::string pane;
    StopRef stop;
    ~Entry() {
      std::lock_guard hold(app->api_stops_lock);
      if (auto it = app->api_stops.find(pane); it != app->api_stops.end() && it->second == stop) app->api_stops.erase(it);
    }
  } entry{app, pane, stop};
  turn.news(json::object{{"paid", true}});
  // A stop that came before the handle was in the table was kept with the question.
  if (app->engines && engines::question_stopped(*app->engines, pane)) co_return fail(engines::stopped_text);
  std::string key = turn.sign_in->key;
  engines::NewsFn news = turn.news;
  auto answering = request_answer(app, std::move(turn), stop);
  auto [outcome, usage] = co_await std::move(answering);
  if (stop->signalled()) co_return fail(engines::stopped_text);
  if (usage) {
    auto booking = send_usage(app->runtime, news, *usage);
    co_await std::move(booking);
  }
  if (!outcome) co_return fail(mask_key(outcome.error(), key));
  co_return outcome;
}

}  // namespace corvella::api
