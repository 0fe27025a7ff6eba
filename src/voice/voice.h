#pragma once
// Voice typing, voice mode and talk-back. Not built yet: the states are empty, and talk-back only keeps
// the settings it is started with.
#include <functional>
#include <memory>
#include <mutex>

#include "store/store.h"
#include "voice/speech.h"

namespace corvella {
struct Application;
}

namespace corvella::voice {

struct Voice {};

struct TalkBackSettings {
  bool talk = false;
  bool captions = false;
  bool kokoro = false;  // false: the system's own voice
};

// The "buzz_talk" setting as talk-back reads it: booleans only, "voice" exactly "kokoro".
TalkBackSettings read_talk_back_settings(Store& store);

// At the exit: voice mode's listening ends, and the speech-recognition process. Neither is built yet,
// so there is nothing to end.
void stop_listening();
void stop_whisper();

}  // namespace corvella::voice

namespace corvella::listen {

struct Mode {
  std::shared_ptr<voice::SpeechState> speaker = std::make_shared<voice::SpeechState>();  // the run's speech output
};

}  // namespace corvella::listen
