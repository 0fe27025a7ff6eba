#pragma once
// Voice typing's share of the phone remote: who started it, and where the listener's "voice" lines go.
#include <cstdint>
#include <memory>
#include <string>

#include "remote/remote.h"
#include "voice/whisper.h"

namespace corvella {

// Records who started voice typing, under the state's lock; gives the state weakly, as the sinks keep it.
std::weak_ptr<RemoteState> set_voice_listener(const std::shared_ptr<RemoteState>& remote, VoiceListener who);

// One listener line to whoever started voice typing: the "voice" push to that phone connection while it
// is open (dropped once it has gone), or the "voice" event to the window "main". Nothing once the state
// is gone.
void relay_voice_event(const std::weak_ptr<RemoteState>& remote, const json::value& line);

// A phone's start of voice typing, once the phone remote recorded it as the listener: the turn number.
Result<std::uint64_t> start_voice_for_remote(voice::Voice& voice, asio::io_context& io,
                                             const std::shared_ptr<RemoteState>& remote);

// The voice_start command: this computer becomes the listener, and the calling window gets the lines.
asio::awaitable<Result<json::value>> voice_start(Context& ctx);

}  // namespace corvella
