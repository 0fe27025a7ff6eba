/*
 * Turns voice and talk-back news into events for the bar and bubble windows, and passes the bar's
 * finished words on to a chat. The shared state is the bar record, read and changed while a
 * HeldBar is in scope. Stopping Buzz, forwarding a text and starting a window pass come after that
 * scope has ended.
 */
#include "buzz/talk_bar.h"

#include <optional>
#include <string>

#include "buzz/buzzbar.h"
#include "core/application.h"
#include "util/text.h"

namespace corvella::buzz {

void bar_voice_news(const json::object& news) {
  const auto* level = news.if_contains("level");
  const auto* state = news.if_contains("state");
  const auto* error = news.if_contains("error");
  const auto* pane = news.if_contains("pane");
  const auto* live = news.if_contains("live");
  const auto* said = news.if_contains("said");
  const auto* intent = news.if_contains("intent");
  std::string noted_pane, noted_said;
  std::optional<std::string> noted_intent;
  {
    HeldBar held;
    auto app = held.app();
    if (!app) return;
    BarRecord& r = held.record;
    auto to_bar = [&](std::string_view event, const json::value& payload) {
      app->shell.emit(event, payload, std::string_view("buzzbar"));
    };
    if (level && level->is_number()) {
      if (!r.mic) {
        // A level that arrives while the mark is off turns it on, so the state is sent once and
        // later levels move just the meter.
        r.mic = true;
        send_buzzbar(held);
      }
      to_bar("buzzbar-level", json::value(level->to_number<double>()));
      return;
    }
    if (state && state->is_string()) {
      const bool listening_before = r.mic;
      if (state->get_string() == "off") {
        r.mic = false;
        r.mine = false;
      } else {
        r.mic = true;
      }
      if (error && error->is_string()) r.mic = r.mine = false;
      if (r.mic != listening_before) send_buzzbar(held);
    }
    if (!r.mine) return;
    // News that names a pane must name the bar's own; news without one passes only while the bar
    // has none. With the bar on "a", both "b" and a missing pane stop here.
    if (pane && pane->is_string() ? r.bar_pane != std::string_view(pane->get_string()) : r.bar_pane.has_value())
      return;
    if (live && live->is_string()) to_bar("buzzbar-words", json::object{{"live", *live}});
    if (!(said && said->is_string()) || trim_white_space(said->get_string()).empty()) return;
    to_bar("buzzbar-words", json::object{{"said", *said}});
    noted_pane = r.bar_pane.value_or(std::string());
    noted_said = said->get_string();
    if (intent && intent->is_string()) noted_intent = std::string(intent->get_string());
  }
  // An unset intent equals neither word, so a text without one goes to the chat.
  if (noted_intent == "stop") return stop_buzz();
  if (noted_intent == "screen") return;
  forward_to_chat(noted_pane, noted_said);
}

void bar_talk_changed() {
  {
    HeldBar held;
    if (held.app()) {
      send_buzzbar(held);
      show_bubbles(held);
    }
  }
  start_bar_thread();
}

void bar_caption(const json::value& caption) {
  auto app = bar_app();
  if (!app) return;
  app->shell.emit("caption", caption, std::string_view("buzzbubble"));
  HeldBar held;
  send_buzzbar(held);
}

void forward_to_chat(std::string_view pane, std::string_view text) {
  if (auto app = bar_app()) app->shell.emit("buzzbar-send", json::object{{"pane", pane}, {"text", text}});
}

}  // namespace corvella::buzz
