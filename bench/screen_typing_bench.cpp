// Typing 2000 characters, half of them outside the keyboard map, through the real hands on a private
// Xvfb, beside xdotool typing the same text in the same run (its delay off), which is the floor. It
// reports; it never fails because a machine is slow.
#include <cstdio>
#include <string>

#include "bench_support.h"
#include "private_x.h"
#include "screen/mod.h"
#include "test_support.h"
#include "util/process.h"
#include "util/text.h"

using namespace corvella;

int main() {
  return bench::reporting_faults("screen_typing", [] {
    auto xvfb = find_program("Xvfb");
    std::string xdotool = bench::system_program("xdotool");
    if (!xvfb) {
      std::printf("screen_typing: Xvfb is not installed, nothing measured\n");
      return 0;
    }
    bench::PrivateX x(*xvfb);
    if (!x.started()) {
      std::printf("screen_typing: Xvfb did not start\n");
      return 1;
    }
    std::string text;
    for (int i = 0; i < 1000; ++i) {
      text += static_cast<char>('a' + i % 26);
      append_utf8(text, U'α' + static_cast<char32_t>(i % 24));
    }
    auto hands = screen::build_real_hands();
    if (!hands) {
      std::printf("screen_typing: %s\n", hands.error().c_str());
      return 1;
    }
    auto start = bench::Clock::now();
    auto typed = (*hands)->type_text(text);
    double ours = bench::ms_since(start);
    std::printf("type_text of 2000 characters (1000 outside the keymap): %.1f ms%s\n", ours,
                typed ? "" : (" (failed: " + typed.error() + ")").c_str());
    if (xdotool.empty()) {
      std::printf("xdotool is not installed: no floor\n");
      return 0;
    }
    std::vector<std::string> words{xdotool, "type", "--delay", "0", text};
    auto argv = bench::argv_of(words);
    start = bench::Clock::now();
    int code = bench::wait_exit(bench::spawn(xdotool, argv));
    double floor = bench::ms_since(start);
    std::printf("xdotool type of the same text: %.1f ms (exit %d)\n", floor, code);
    std::printf("aim: within 1.5 x xdotool = %.1f ms: %s\n", 1.5 * floor, ours <= 1.5 * floor ? "met" : "missed");
    return 0;
  });
}
