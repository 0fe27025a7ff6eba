// Child program for the crash test of the whole-file write: rewrites one file forever, alternating two
// contents, until it is killed. The test rebuilds the same two contents to recognise what it finds.
#include <cstdio>
#include <string>

#include "helper_support.h"
#include "tools/safe.h"


int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: safe_writer TARGET\n");
    return 2;
  }
  const std::string a = corvella::test::crash_content("safe_writer", 'A', 1 << 20),
                    b = corvella::test::crash_content("safe_writer", 'B', 1 << 20);
  corvella::test::say_writing();
  for (bool first = true;; first = !first) {
    if (auto written = corvella::tools::write_file_atomic(argv[1], first ? a : b); !written) {
      std::fprintf(stderr, "safe_writer: %s\n", written.error().text.c_str());
      return 1;
    }
  }
}
