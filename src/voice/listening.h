#pragma once
// The listening loop of voice mode: one thread for as long as voice mode is on. It cuts the microphone's
// sound into 20 ms frames, reports the level and whether it listens, hears the user or lets the
// program speak, hands each piece of speech the segmenter finds to the piece tasks, and, while the
// program's own speech plays, only watches for the user talking over it: then the speech is hushed and
// the user's words are heard from 100 ms before they began.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "voice/heard_pieces.h"
#include "voice/mic_channel.h"
#include "voice/segmenter.h"
#include "voice/speech.h"

namespace corvella::voice {

// What one run of the loop needs besides its microphone.
struct LoopInputs {
  std::shared_ptr<SpeechState> speaker;       // whose speech is not heard, and is hushed on a barge-in
  std::shared_ptr<std::atomic<bool>> stop;    // set: the loop ends
  PiecesRef pieces;                            // what the piece tasks share; its `emit` is the news
};

// Listens until `stop` is set (looked at least every 200 ms) or the channel closes ({"error": "The
// microphone stopped"}).
void listening_loop(const LoopInputs& in, MicReceiver& mic);

// The level the page shows for a frame's root-mean-square level: min(1, sqrt(8 x rms)).
float shown_level(float rms);

// The running listener of voice mode; at most one in the application.
struct ListenerThreads;
struct Listener {
  std::optional<std::string> mic;  // absent: the default input
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<PaneSlot> pane_slot;
  std::shared_ptr<ListenerThreads> threads;  // the last drop sets `stop` and waits for them to end
};

}  // namespace corvella::voice
