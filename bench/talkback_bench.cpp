// Times one Buzz line through talk-back to its queue_speech: a 60-word line that trips none of the
// privacy rules but passes near many of them (a password that is not set, a key that is missing, a word
// with a year, numbers that are no code), with captions on and talk off, so it is queued on the silent
// speaker. Beside it, in the same run, the floor: speech_text and speech_pieces of the same text alone.
// The privacy patterns are the difference. The median of 15 runs of 200 lines each. It reports; it never
// fails.
#include <cstdio>
#include <memory>
#include <string>

#include "bench_support.h"
#include "voice/speech_text.h"
#include "voice/talkback.h"

using namespace corvella;

namespace {

constexpr int runs = 15;
constexpr int lines_per_run = 200;
const std::string line =
    "I opened the settings page and the password is not set yet, so nothing was filled in. The invoice "
    "march2024 is ready in your Downloads folder, next to the 12 reports for Project Alpha. Your API key "
    "is missing from the list and the token field is empty. I scrolled to the bottom and found the contact "
    "form, which asks for your name.";

}  // namespace

int main() {
  return bench::reporting_faults("talkback_bench", [&] {
    auto talk = std::make_shared<voice::TalkState>();
    talk->settings.captions = true;
    voice::prepare_talk_back(*talk, "p1");
    std::size_t sink = 0;
    const double ours = bench::median_ms(runs, [&] {
      for (int i = 0; i < lines_per_run; ++i) {
        voice::talk_back(*talk, "p1", line, 2);
        voice::hush_speech(*voice::talk_silent_speaker(*talk));
      }
    });
    const double floor = bench::median_ms(runs, [&] {
      for (int i = 0; i < lines_per_run; ++i)
        sink += voice::speech_pieces(voice::speech_text(line, true), true).pieces.size();
    });
    const auto queued = voice::talk_silent_speaker(*talk)->line_count.load();
    std::printf("talkback_bench: talk_back of a 60-word line to its queue_speech %.1f us, speech_text and "
                "speech_pieces alone %.1f us (%.2fx); %llu lines queued, %zu pieces\n",
                ours * 1000 / lines_per_run, floor * 1000 / lines_per_run, floor > 0 ? ours / floor : 0.0,
                static_cast<unsigned long long>(queued), sink);
    return 0;
  });
}
