// Child program for the crash test of the whole-file write: rewrites one file forever, alternating two
// contents, until it is killed. The test rebuilds the same two contents to recognise what it finds.
#include <cstdio>
#include <string>

#include "tools/safe.h"

namespace {

// About 1 MB: a header naming the content, then a byte pattern that depends on it.
std::string content(char tag) {
  std::string text = std::string("corvella safe_writer content ") + tag + "\n";
  for (int i = 0; i < (1 << 20); ++i) text += static_cast<char>((i * 7 + tag) & 0xff);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: safe_writer TARGET\n");
    return 2;
  }
  const std::string a = content('A'), b = content('B');
  for (bool first = true;; first = !first) {
    if (auto written = corvella::tools::write_file_atomic(argv[1], first ? a : b); !written) {
      std::fprintf(stderr, "safe_writer: %s\n", written.error().text.c_str());
      return 1;
    }
  }
}
