#pragma once
// What the Buzz bar does for voice mode's news and for talk-back's settings, handed down to talk-back at
// set-up (talk-back lives below the bar), and the hand-over of the bar's words to a chat.
#include <string_view>

#include "util/json.h"

namespace corvella::buzz {

// One news object of voice mode, under the bar's lock: the listening mark and the level meter follow it;
// while the bar's own microphone is on and the words belong to the bar's chat, the words are shown on
// the bar, and a finished text stops Buzz ("stop"), is left alone ("screen") or goes to the chat.
void bar_voice_news(const json::object& news);
// The talk-back settings changed: the bar's state and the bubbles are sent again, then a window pass.
void bar_talk_changed();
// A talk-back caption record: "caption" to the bubble window, then the bar's state to the bar window;
// nothing before the bar has its application.
void bar_caption(const json::value& caption);
// "buzzbar-send" {pane, text} to every window: the main page sends the text in that chat.
void forward_to_chat(std::string_view pane, std::string_view text);

}  // namespace corvella::buzz
