#include "engines/buzz_hand.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "api/backup.h"
#include "buzz/buzz.h"
#include "engines/sign_in.h"
#include "engines/turn.h"
#include "screen/mod.h"
#include "shell/app_state.h"
#include "util/text.h"
#include "voice/talkback.h"

namespace corvella::engines {

namespace {

constexpr std::size_t line_limit = 300;
constexpr std::size_t history_size = 4;
constexpr const char* dry_run_note =
    "\n\nThis was a Dry run: nothing was done. Switch Buzz to Drive to let it use your mouse and keyboard.";
constexpr const char* went_wrong = "Something went wrong. It is written in the chat.";
constexpr const char* fallback_text = "Buzz's model could not start, so this chat's model does it: ";

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The words of the text joined by single spaces, so that a message can never open a line of its own in
// what Buzz's model reads.
std::string folded(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_blank(static_cast<unsigned char>(text[i]))) ++i;
    if (i == start) break;
    if (!out.empty()) out.push_back(' ');
    out.append(text.substr(start, i - start));
  }
  return out;
}

// The text cut after `limit` code points, with "..." when something was cut.
std::string cut_at(std::string text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == limit) {
      text.resize(i);
      text += "...";
      return text;
    }
    ++count;
  }
  return text;
}

void speak(App& app, std::string_view pane, std::string_view line) {
  if (app.talk_back) voice::talk_back(*app.talk_back, pane, line, 2);
}

double claude_cap(App& app) {
  if (!app.store) return 0;
  json::object caps = api::backup_caps_settings(*app.store);
  const json::value* cap = caps.if_contains("claude");
  return cap && cap->is_number() ? cap->to_number<double>() : 0;
}

}  // namespace

std::optional<std::string> transcript_lines(const Message& message) {
  std::string text = folded(lossy_utf8(message.text));
  if (text.empty()) return std::nullopt;
  return std::string(message.role == "user" ? "User" : "You") + ": " + cut_at(std::move(text), line_limit);
}

std::string buzz_history(const std::vector<Message>& messages) {
  if (messages.size() < 2) return {};
  std::size_t end = messages.size() - 1;
  std::size_t begin = end > history_size ? end - history_size : 0;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    auto line = transcript_lines(messages[i]);
    if (!line) continue;
    if (!out.empty()) out.push_back('\n');
    out += *line;
  }
  return out;
}

asio::awaitable<std::optional<json::object>> hand_to_buzz(std::string pane, std::vector<Message> messages,
                                                          std::string task, std::shared_ptr<App> app, NewsFn sink) {
  buzz::BuzzModel model = buzz::pick_buzz_model(*app);
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  NewsFn news = [pane, sink](const json::value& item) { sink(json::object{{"pane", pane}, {"news", item}}); };

  if (model.kind == "claude" && app->store) {
    auto sign_in = claude_sign_in(*app->store, false);
    if (!sign_in) co_return json::object{{"error", sign_in.error()}, {"out", true}};
    // Before "who": the page shows that Buzz spends from the key before anything is spent.
    if (*sign_in) news(json::object{{"paid", true}});
  }
  news(json::object{{"who", "Buzz, " + model.name}});
  if (app->talk_back) voice::prepare_talk_back(*app->talk_back, pane);

  std::string history = buzz_history(messages);
  // A stop of the pane reaches the run through the pane's question, noted for as long as the run lasts.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a struct, not a coroutine
  struct Noted {
    std::shared_ptr<EngineState> engines;
    std::string pane;
    ~Noted() {
      if (engines) end_question(*engines, pane);
    }
  } noted{app->engines, pane};
  if (noted.engines) begin_question(*noted.engines, pane);
  auto running = buzz::buzz_loop(pane, std::move(task), std::move(history), app, model, news);
  buzz::BuzzOutcome outcome = co_await std::move(running);
  if (noted.engines) {
    end_question(*noted.engines, pane);
    noted.engines.reset();
  }

  if (auto* finished = std::get_if<buzz::BuzzFinished>(&outcome)) {
    speak(*app, pane, finished->spoken);
    std::string text = finished->summary.empty() ? std::string("Done.") : finished->summary;
    if (screen::screen_mode(pane) == screen::ScreenMode::DryRun && !finished->steps.empty() && finished->done)
      text += dry_run_note;
    news(json::object{{"text", text}});
    co_return json::object{};
  }
  const auto& failed = std::get<buzz::BuzzFailed>(outcome);
  if (failed.show && failed.text != stopped_text) speak(*app, pane, went_wrong);
  if (failed.text == stopped_text) co_return json::object{{"error", stopped_text}};
  if (failed.text == key_limit_text)
    co_return json::object{{"error", api::cap_reached_text("Claude", claude_cap(*app))}, {"out", true}};
  if (failed.show) co_return json::object{{"error", failed.text}};

  if (app->talk_back) voice::forget_talk_line(*app->talk_back, pane);
  std::string id = "buzz-" + boost::uuids::to_string(boost::uuids::random_generator()());
  json::object step{{"id", id}, {"kind", "screen"}, {"done", true}, {"text", fallback_text + failed.text}};
  news(json::object{{"who", nullptr}, {"step", std::move(step)}});
  co_return std::nullopt;
}

}  // namespace corvella::engines
