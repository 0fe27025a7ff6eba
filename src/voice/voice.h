#pragma once
// Voice typing, voice mode and talk-back. Not built yet: the states are empty, and talk-back only keeps
// the settings it is started with.
#include <functional>
#include <memory>
#include <mutex>

#include "screen/gate.h"
#include "screen/language.h"
#include "store/store.h"
#include "voice/speech.h"
#include "voice/whisper.h"

namespace corvella {
struct Application;
}

namespace corvella::voice {

// The secret test and the done-line reading live with the command language below, where the safety
// gate reaches them; talk-back and the Buzz loop use them under these names.
using screen::looks_like_secret;
using screen::parse_one_step;

struct TalkBackSettings {
  bool talk = false;
  bool captions = false;
  bool kokoro = false;  // false: the system's own voice
};

// The "buzz_talk" setting as talk-back reads it: booleans only, "voice" exactly "kokoro".
TalkBackSettings read_talk_back_settings(Store& store);

// At the exit: voice mode's listening ends. It is not built yet, so there is nothing to end. The
// speech listener ends through stop_whisper (whisper.h).
void stop_listening();

}  // namespace corvella::voice

namespace corvella::listen {

struct Mode {
  std::shared_ptr<voice::SpeechState> speaker = std::make_shared<voice::SpeechState>();  // the run's speech output
};

}  // namespace corvella::listen
