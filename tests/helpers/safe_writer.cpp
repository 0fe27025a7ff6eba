// Child program for the crash test of the whole-file write: rewrites one file forever, alternating two
// contents, until it is killed, and says "replacing" on its standard output as each replace begins, so
// that the test kills it in the middle of one. The test rebuilds the same two contents to recognise
// what it finds.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "helper_support.h"
#include "util/safe.h"


int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: safe_writer TARGET\n");
    return 2;
  }
  const std::string a = corvella::test::crash_content("safe_writer", 'A', 1 << 20),
                    b = corvella::test::crash_content("safe_writer", 'B', 1 << 20);
  for (bool first = true;; first = !first) {
    if (::write(1, "replacing\n", 10) != 10) return 1;
    if (auto written = corvella::tools::write_file_atomic(argv[1], first ? a : b); !written) {
      std::fprintf(stderr, "safe_writer: %s\n", written.error().text.c_str());
      return 1;
    }
  }
}
