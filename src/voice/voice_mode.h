#pragma once
// Voice mode: the one listener of the application, which hears the user in one chat pane. `voice_mode`
// turns it on (or moves it to another pane, or to another microphone) and off; the Buzz bar's
// microphone switch runs the same body with the bar's pane. News goes out as "talk" events through
// emit_talk; the speech listener's own messages through the voice-mode sink.
#include <memory>
#include <optional>
#include <string>

#include "core/application.h"
#include "core/commands.h"
#include "util/result.h"
#include "voice/heard_pieces.h"
#include "voice/voice.h"
#include "voice/whisper.h"

namespace corvella::voice {

inline constexpr const char* no_real_mic_text = "A test run never opens the real microphone";
inline constexpr const char* mic_silent_text = "The microphone did not answer";

struct VoiceModeCall {
  AppHandle app;
  std::shared_ptr<listen::Mode> mode;
  std::shared_ptr<Voice> voice;
  std::string window;  // the news goes there
  std::string pane;
  bool on = false;
  std::optional<std::string> mic;  // absent: the default input
};

// Under the Mode's lock: on (in place, or a new listener) or off. A failed start gives the speech
// listener back at once: `in_use` cleared, the sink removed, the idle timer armed.
asio::awaitable<Result<>> switch_voice_mode(VoiceModeCall call);

// voice_mode {pane, on, mic?}: null, or the failure text.
asio::awaitable<Result<json::value>> voice_mode(Context& ctx);

// The news road of one listener: the pane added last, voice_news, then "talk" to `window` ("off" to
// all windows).
TalkNews emit_talk(std::weak_ptr<Application> app, std::string window, std::shared_ptr<PaneSlot> slot);

// The speech listener's {"ready"}, {"error"} and {"closed"} lines as "talk" {whisper, pane} to `window`.
VoiceSink voice_mode_sink(std::weak_ptr<Application> app, std::string window, std::shared_ptr<PaneSlot> slot);

}  // namespace corvella::voice
