#pragma once
// Talk-back: reading answers aloud. It keeps the settings it was started with; the speech itself is not
// built yet.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"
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

// At the start of a Buzz run: the pane becomes the one that Buzz's spoken lines belong to, and lines
// still queued are dropped. The voice itself is not built yet.
void prepare_talk_back(TalkBack& talk_back, std::string_view pane);

// One line of Buzz for the pane; kind 1 marks a screen step's progress words, 2 any other line. Shown
// and spoken once the voice is built; until then it is dropped.
void talk_back(TalkBack& talk_back, std::string_view pane, std::string_view text, int kind);

// Reads the settings from the store. Talk-back does not listen to the speech output yet: Buzz's lines
// report to nobody.
void start_talk_back(TalkBack& talk_back, Store& store, listen::Mode& mode);

// Readers of the kept settings, each under the talk-back lock. Nothing is spoken yet, so no line is
// ever being spoken.
bool talk_on(TalkBack& talk_back);
bool talk_or_captions_on(TalkBack& talk_back);
bool talk_speaking(TalkBack& talk_back);
// {"talk", "captions", "voice", "second", "speaking", "caption"}: "voice" is "kokoro" or "system"; no
// second voice runs and no caption is shown yet.
json::object talk_settings_json(TalkBack& talk_back);

// Before a Buzz step's look while talk-back is on: gets the voice ready to speak. There is no voice yet,
// so nothing is started.
void wake_talk_voice(TalkBack& talk_back);

// The words a Buzz step says while it runs `line`: its own say words, spoken as a progress line (kind
// 1), never when they may be a secret. Without say words the step says nothing yet.
void progress_words(TalkBack& talk_back, std::string_view pane, std::string_view task,
                    const std::optional<std::string>& say, std::string_view line);

// Switches voice listening for a chat on or off, with the chosen microphone (none: the default one).
// Voice listening is not built yet, so every switch fails with the not-built sentence.
Result<> voice_mode(std::string_view pane, const std::optional<std::string>& mic, bool on);

}  // namespace corvella::voice
