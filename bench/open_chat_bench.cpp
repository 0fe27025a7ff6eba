// Times `open_chat` (want 40) of a Claude app chat whose 200 MB transcript is mostly tool output: the
// session found, the transcript found, its tail read and made into messages. Two transcripts:
// - the messages in the last 3 MB (60 exchanges), beside `tail -c 4000000` to /dev/null of the same file;
// - 40 messages spread evenly over the whole file, so all of it is read, beside `grep -F` of the lines
//   that may hold a message into a file (into /dev/null grep would stop at the first match).
// Each side runs in a child of its own, so that its peak memory is its own; the median of a few runs,
// taken in turns. For the spread file the reader's own count of its peak (its buffer and the messages'
// text) is reported too. It reports; it never fails.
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

constexpr int runs = 7;
constexpr std::size_t transcript_bytes = 200'000'000;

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

Run program_in_child(std::vector<std::string> words, const fs::path& out) {
  const auto argv = bench::argv_of(words);
  const auto start = Clock::now();
  const pid_t pid = bench::spawn(words[0], argv, {.out = out});
  if (pid < 0) return {};
  return waited(pid, start);
}

std::string tool_line() {
  return R"({"type":"progress","toolUseResult":{"stdout":")" + std::string(4000, 'o') + "\"}}\n";
}
std::string user_line(int i) {
  return R"({"type":"user","message":{"role":"user","content":"question )" + std::to_string(i) + "\"}}\n";
}
std::string answer_line(int i) {
  return R"({"type":"assistant","message":{"model":"claude-opus","content":[{"type":"text","text":"answer )" +
         std::to_string(i) + "\"}]}}\n";
}

// Tool output until the file holds `until` bytes.
void tool_output(std::ofstream& out, std::size_t& size, std::size_t until) {
  static const std::string tool = tool_line();
  while (size < until) {
    out << tool;
    size += tool.size();
  }
}

void write_tail_transcript(const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  std::size_t size = 0;
  tool_output(out, size, transcript_bytes - 3'000'000);
  // The last 3 MB: 60 exchanges between tool output.
  for (int i = 0; i < 60; ++i) {
    out << user_line(i);
    for (int k = 0; k < 12; ++k) out << tool_line();
    out << answer_line(i);
  }
}

// 20 exchanges, one message every 5 MB.
void write_spread_transcript(const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  std::size_t size = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string line = i % 2 == 0 ? user_line(i / 2) : answer_line(i / 2);
    out << line;
    size += line.size();
    tool_output(out, size, (i + 1) * (transcript_bytes / 40));
  }
}

struct Figures {
  std::vector<double> ms;
  long peak_kb = 0;
  bool ok = true;
  void add(const Run& r) {
    ms.push_back(r.ms);
    peak_kb = std::max(peak_kb, r.peak_kb);
    ok = ok && r.ok;
  }
  double median() const { return bench::median(ms); }
  double peak_mb() const { return static_cast<double>(peak_kb) / 1024.0; }
};

}  // namespace

int main() {
  test::TempDir tmp;
  const fs::path& root = tmp.path;
  const std::string cli = "3f2504e0-4f89-41d3-9a0c-0305e82c3301", chat = "local_6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  const fs::path transcript = root / "home/.claude/projects/-work-app" / (cli + ".jsonl");
  const fs::path sessions = root / "home/.local/share/Claude-Data/main/claude-code-sessions/a/o";
  const fs::path grep_out = root / "grep.out";
  fs::create_directories(transcript.parent_path());
  fs::create_directories(sessions);
  std::ofstream(sessions / (chat + ".json")) << R"({"sessionId":")" << chat << R"(","cliSessionId":")" << cli
                                             << R"(","model":"claude-opus","effort":"high"})";
  std::ofstream{grep_out};
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");

  // One transcript at a time, in the same place, so the two never take 400 MB of disk together.
  write_tail_transcript(transcript);
  double mb = static_cast<double>(fs::file_size(transcript)) / 1e6;
  Figures open, tail;
  for (int i = 0; i < runs; ++i) {
    tail.add(program_in_child({"/usr/bin/tail", "-c", "4000000", transcript.string()}, bench::null_device));
    open.add(open_in_child(chat));
  }
  std::printf("open_chat want 40 of a %.0f MB transcript: %.1f ms, peak %.1f MB%s\n", mb, open.median(),
              open.peak_mb(), open.ok ? "" : " (a run failed)");
  std::printf("floor, tail -c 4000000 > /dev/null:     %.1f ms, peak %.1f MB\n", tail.median(), tail.peak_mb());
  std::printf("ratio: %.2fx\n", open.median() / tail.median());

  write_spread_transcript(transcript);
  mb = static_cast<double>(fs::file_size(transcript)) / 1e6;
  Figures spread, grep;
  const std::string grep_program = bench::system_program("grep");
  for (int i = 0; i < runs; ++i) {
    grep.add(program_in_child({grep_program, "-F", "-e", R"("type":"user")", "-e", R"("type":"assistant")", "-e",
                               R"("queued_command")", transcript.string()},
                              grep_out));
    spread.add(open_in_child(chat));
  }
  shelf::TailReading reading;
  auto counted = shelf::read_transcript_tail(transcript, 40, shelf::tail_chunk_size, &reading);
  std::printf("open_chat want 40 of %.0f MB with its 40 messages spread: %.1f ms, peak %.1f MB (the reader's own count "
              "%.1f MB, %.0f MB read)%s\n",
              mb, spread.median(), spread.peak_mb(), static_cast<double>(reading.peak_bytes) / 1e6,
              static_cast<double>(reading.bytes_read) / 1e6, spread.ok && counted ? "" : " (a run failed)");
  std::printf("floor, grep -F of the message lines:     %.1f ms, peak %.1f MB%s\n", grep.median(), grep.peak_mb(),
              grep.ok ? "" : " (a run failed)");
  std::printf("ratio: %.2fx\n", spread.median() / grep.median());
  return 0;
}
