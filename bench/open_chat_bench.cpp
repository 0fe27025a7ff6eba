// Times `open_chat` (want 40) of a Claude app chat whose 200 MB transcript is mostly tool output and
// whose last 4 MB hold the messages: the session found, the transcript found, its tail read and made
// into messages. The floor, measured in the same run on the same file, is `tail -c 4000000` to
// /dev/null. Each side runs in a child of its own, so that its peak memory is its own; the median of a
// few runs, taken in turns. It reports; it never fails.
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "shelf/open_chat.h"

using namespace corvella;
namespace fs = std::filesystem;
using bench::Clock;

namespace {

struct Run {
  double ms = 0;
  long peak_kb = 0;
  bool ok = false;
};

Run waited(pid_t pid, Clock::time_point start) {
  int status = 0;
  rusage use{};
  while (::wait4(pid, &status, 0, &use) < 0 && errno == EINTR) {
  }
  Run r;
  r.ms = bench::ms_since(start);
  r.peak_kb = use.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

Run open_in_child(const std::string& id) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto answer = shelf::read_local_claude_chat(id, 40);
    std::_Exit(answer && answer->at("messages").as_array().size() == 40 ? 0 : 1);
  }
  return waited(pid, start);
}

Run tail_in_child(const fs::path& file) {
  std::vector<std::string> words{"/usr/bin/tail", "-c", "4000000", file.string()};
  const auto argv = bench::argv_of(words);
  const auto start = Clock::now();
  const pid_t pid = bench::spawn(words[0], argv, {.out = bench::null_device});
  if (pid < 0) return {};
  return waited(pid, start);
}

}  // namespace

int main() {
  test::TempDir tmp;
  const fs::path& root = tmp.path;
  const std::string cli = "3f2504e0-4f89-41d3-9a0c-0305e82c3301", chat = "local_6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  const fs::path transcript = root / "home/.claude/projects/-work-app" / (cli + ".jsonl");
  const fs::path sessions = root / "home/.local/share/Claude-Data/main/claude-code-sessions/a/o";
  fs::create_directories(transcript.parent_path());
  fs::create_directories(sessions);
  std::ofstream(sessions / (chat + ".json")) << R"({"sessionId":")" << chat << R"(","cliSessionId":")" << cli
                                             << R"(","model":"claude-opus","effort":"high"})";
  {
    std::ofstream out(transcript, std::ios::binary);
    const std::string tool = R"({"type":"progress","toolUseResult":{"stdout":")" + std::string(4000, 'o') + "\"}}\n";
    std::size_t size = 0;
    while (size < 197'000'000) {
      out << tool;
      size += tool.size();
    }
    // The last 3 MB: 60 exchanges between tool output.
    for (int i = 0; i < 60; ++i) {
      out << R"({"type":"user","message":{"role":"user","content":"question )" << i << "\"}}\n";
      for (int k = 0; k < 12; ++k) out << tool;
      out << R"({"type":"assistant","message":{"model":"claude-opus","content":[{"type":"text","text":"answer )" << i
          << "\"}]}}\n";
    }
  }
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  const double mb = static_cast<double>(fs::file_size(transcript)) / 1e6;

  std::vector<double> open_ms, tail_ms;
  long open_peak = 0, tail_peak = 0;
  bool ok = true;
  for (int i = 0; i < 7; ++i) {
    Run t = tail_in_child(transcript);
    Run o = open_in_child(chat);
    ok = ok && t.ok && o.ok;
    tail_ms.push_back(t.ms);
    open_ms.push_back(o.ms);
    tail_peak = std::max(tail_peak, t.peak_kb);
    open_peak = std::max(open_peak, o.peak_kb);
  }
  std::printf("open_chat want 40 of a %.0f MB transcript: %.1f ms, peak %.1f MB%s\n", mb, bench::median(open_ms),
              static_cast<double>(open_peak) / 1024.0, ok ? "" : " (a run failed)");
  std::printf("floor, tail -c 4000000 > /dev/null:     %.1f ms, peak %.1f MB\n", bench::median(tail_ms),
              static_cast<double>(tail_peak) / 1024.0);
  std::printf("ratio: %.2fx\n", bench::median(open_ms) / bench::median(tail_ms));
  return 0;
}
