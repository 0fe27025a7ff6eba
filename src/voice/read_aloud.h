#pragma once
// Answers read aloud while they are written: the page hands in the whole answer so far again and again,
// and each call queues only the sentences that became complete since the last one. Each pane keeps a
// mark, the bytes of its speech text already queued. A pane whose Buzz run talk-back speaks for is not
// read at all.
#include <string>
#include <string_view>
#include <vector>

#include "core/commands.h"
#include "util/result.h"
#include "voice/speech.h"
#include "voice/talkback.h"

namespace corvella::voice {

// The new sentences of the pane's answer, the pane's mark moved past them (dropped when `done`, or
// first when `fresh`). Nothing, and no change to the mark, while talk-back talks for the pane.
std::vector<std::string> pieces_to_read(TalkState* talk, SpeechState& speech, std::string_view pane,
                                        std::string_view text, bool done, bool fresh);

// voice_read {pane, text, done, fresh}: queues those sentences as ordinary lines.
Result<json::value> voice_read(Context& ctx);

}  // namespace corvella::voice
