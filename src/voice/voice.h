#pragma once
// Voice typing, voice mode and talk-back: the settings talk-back reads, and voice mode's shared state.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "screen/gate.h"
#include "screen/language.h"
#include "shell/test_sound.h"
#include "store/store.h"
#include "util/permit.h"
#include "voice/listening.h"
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

}  // namespace corvella::voice

namespace corvella::listen {

struct Mode {
  std::shared_ptr<voice::SpeechState> speaker = std::make_shared<voice::SpeechState>();  // the run's speech output
  // The Mode's lock: held by each voice_mode call for its whole run, the microphone's wait included.
  Permit lock;
  std::mutex listener_lock;  // over `listener` alone, for the moment of a read or a swap
  std::optional<voice::Listener> listener;
  std::shared_ptr<TestSound> test_sound;  // a test run's fake microphone plays it; absent otherwise
};

}  // namespace corvella::listen

namespace corvella::voice {

// Ends the listener, if there is one, and hushes the speaker. The exit calls it, and the Buzz bar when
// it no longer serves a pane; the speech listener itself ends through stop_whisper (whisper.h).
void stop_listening(listen::Mode& mode);

}  // namespace corvella::voice
