// Reading an answer aloud while it streams: the marks' calls for a 20,000-character answer handed in
// 200 growing pieces (then the final call), beside the floor of `speech_text` of the final text alone,
// once per piece, in the same run. The median of 9 runs of each, taken in turns. It reports; it never
// fails.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "voice/read_aloud.h"
#include "voice/speech_text.h"

using namespace corvella;
using bench::Clock;

namespace {

constexpr int runs = 9;
constexpr int pieces = 200;
constexpr std::size_t answer_size = 20000;

// Prose with a heading, lists, a code block and a table now and then, as answers are written.
std::string answer_text() {
  std::string out;
  for (int i = 0; out.size() < answer_size; ++i) {
    if (i % 25 == 0) out += "## Part " + std::to_string(i / 25) + "\n";
    if (i % 40 == 7) out += "```js\nconst a = " + std::to_string(i) + ";\n```\n";
    if (i % 50 == 11) out += "| a | b |\n|---|---|\n| 1 | 2 |\n";
    out += (i % 3 == 0 ? "- " : "") + std::string("The step number ") + std::to_string(i) +
           " changes the **file** and runs `the tests` again, so see [the docs](https://x.example/a). ";
    if (i % 4 == 3) out += "\n";
  }
  out.resize(answer_size);
  return out;
}

}  // namespace

int main() {
  return bench::reporting_faults("read_aloud_bench", [&] {
    const std::string text = answer_text();
    std::vector<double> ours, floor;
    std::size_t read = 0;
    for (int r = 0; r < runs + 1; ++r) {
      voice::SpeechState speech;
      auto start = Clock::now();
      std::size_t got = 0;
      for (int i = 1; i <= pieces; ++i) {
        std::string_view so_far(text.data(), text.size() * i / pieces);
        got += voice::pieces_to_read(nullptr, speech, "p", so_far, false, i == 1).size();
      }
      got += voice::pieces_to_read(nullptr, speech, "p", text, true, false).size();
      double t = bench::ms_since(start);

      start = Clock::now();
      std::size_t size = 0;
      for (int i = 0; i < pieces; ++i) size += voice::speech_text(text, true).size();
      double f = bench::ms_since(start);
      if (size == 0) std::printf("read_aloud_bench: the floor made nothing\n");
      if (r == 0) continue;  // the first of each warms the caches
      read = got;
      ours.push_back(t);
      floor.push_back(f);
    }
    const double a = bench::median(ours), b = bench::median(floor);
    std::printf("voice_read's pieces for a %zu-character answer in %d pieces: %.2f ms (%zu lines)\n", text.size(), pieces, a,
                read);
    std::printf("floor, speech_text of the final text %d times: %.2f ms (ours %.2f times the floor)\n", pieces, b,
                b > 0 ? a / b : 0.0);
    return 0;
  });
}
