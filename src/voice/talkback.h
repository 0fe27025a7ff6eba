#pragma once
// Talk-back: reading answers aloud. It keeps the settings it was started with; the speech itself is not
// built yet.
#include <memory>

#include "voice/voice.h"

namespace corvella::voice {

struct TalkBack {
  std::mutex lock;
  TalkBackSettings settings;
  std::weak_ptr<Application> app;  // set once
};

// Reads the settings from the store and hooks talk-back into the shared voice record.
void start_talk_back(TalkBack& talk_back, Store& store, listen::Mode& mode);

}  // namespace corvella::voice
