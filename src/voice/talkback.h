#pragma once
// Talk-back: reading answers aloud. It keeps the settings it was started with; the speech itself is not
// built yet.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "voice/voice.h"

namespace corvella::voice {

struct TalkBack {
  std::mutex lock;
  TalkBackSettings settings;
  std::weak_ptr<Application> app;  // set once
  std::optional<std::string> pane;  // the pane that Buzz's spoken lines belong to
};

// Forgets the pane as the one that the spoken lines belong to, when it is that pane.
void forget_talk_line(TalkBack& talk_back, std::string_view pane);

// Reads the settings from the store and hooks talk-back into the shared voice record.
void start_talk_back(TalkBack& talk_back, Store& store, listen::Mode& mode);

}  // namespace corvella::voice
