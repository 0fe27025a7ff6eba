// Times `corvella-cmd --session` reading one 28 MB line from standard input (a command name and text
// that is no JSON, so nothing but the reading grows with it), beside the same program given no input
// at all, and beside `cat` of the same input into /dev/null. The line's cost is the first figure less
// the second. `cmd_input_bench OTHER_CORVELLA_CMD` times another build's program the same way in the
// same run (an earlier one, say). The median of 7 runs of each, taken in turns. It reports; it never
// fails.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"

using namespace corvella;
namespace fs = std::filesystem;
using bench::Clock;

namespace {

constexpr int runs = 7;
constexpr std::size_t line_bytes = 28'000'000;

double timed_run(std::vector<std::string> words, const fs::path& in) {
  const auto argv = bench::argv_of(words);
  const auto start = Clock::now();
  const pid_t pid = bench::spawn(words[0], argv, {.in = in, .out = bench::null_device});
  if (bench::wait_exit(pid) != 0) return -1;
  return bench::ms_since(start);
}

struct Program {
  std::string label, path;
  std::vector<double> line, empty;
};

}  // namespace

int main(int argc, char** argv) {
  return bench::reporting_faults("cmd_input_bench", [&] {
    test::TempDir tmp;
    for (const char* d : {"home", "data", "run"}) fs::create_directories(tmp.path / d);
    ::setenv("PATH", "/usr/bin:/bin", 1);
    ::setenv("HOME", (tmp.path / "home").c_str(), 1);
    ::setenv("CORVELLA_HOME", (tmp.path / "data").c_str(), 1);
    ::setenv("CORVELLA_HIDDEN", "1", 1);
    ::setenv("XDG_RUNTIME_DIR", (tmp.path / "run").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");

    const fs::path line = tmp.path / "line.txt", empty = tmp.path / "empty.txt";
    {
      std::ofstream out(line, std::ios::binary);
      out << "no_such_command ]" << std::string(line_bytes, 'x') << '\n';
    }
    std::ofstream{empty};

    std::vector<Program> programs{{"corvella-cmd --session", CORVELLA_CMD, {}, {}}};
    if (argc > 1) programs.push_back({"the other corvella-cmd --session", argv[1], {}, {}});
    std::vector<double> cat;
    const std::string cat_program = bench::system_program("cat");
    for (int i = 0; i < runs; ++i) {
      cat.push_back(timed_run({cat_program}, line));
      for (auto& p : programs) {
        p.line.push_back(timed_run({p.path, "--session"}, line));
        p.empty.push_back(timed_run({p.path, "--session"}, empty));
      }
    }
    for (const auto& p : programs) {
      const double with = bench::median(p.line), without = bench::median(p.empty);
      std::printf("%s, a 28 MB line: %.1f ms; no input: %.1f ms; the line's own: %.1f ms%s\n", p.label.c_str(), with,
                  without, with - without, with < 0 || without < 0 ? " (a run failed)" : "");
    }
    std::printf("floor, cat of the same input > /dev/null: %.1f ms\n", bench::median(cat));
    return 0;
  });
}
