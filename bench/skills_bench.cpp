// Times scan_skills over a home folder with 1,000 skill folders spread across the seven sources, beside
// the floor in the same run: a plain walk of the same source folders that reads each SKILL.md whole. The
// files are read once untimed first, so both run with a warm cache. Medians of 10 runs. Then the set-up
// step (setup_app, without a window) in a child process of its own, with that home and with an empty
// one, median of 5 starts each. It reports; it never fails.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/shell.h"
#include "root/setup.h"
#include "rules/skills.h"
#include "util/process.h"

using namespace corvella;
namespace fs = std::filesystem;

namespace {

constexpr int skill_count = 1000;

// The seven source folders, made under the home; gives the folders whose sub-folders are skills.
std::vector<fs::path> make_home(const fs::path& home, const fs::path& plugin) {
  const fs::path claude = home / ".claude";
  bench::put(claude / "plugins" / "installed_plugins.json",
             R"({"plugins":{"tools@market":[{"installPath":")" + plugin.string() + R"("}]}})");
  return {claude / "skills",
          plugin / "skills",
          claude / "plugins" / "synced" / "group" / "planner" / "skills",
          claude / "skills" / "synced" / "account",
          home / ".agents" / "skills",
          home / ".codex" / "skills",
          home / ".gemini" / "config" / "skills"};
}

std::size_t plain_walk(const std::vector<fs::path>& sources) {
  std::size_t bytes = 0;
  for (const auto& source : sources) {
    std::error_code ec;
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
      std::ifstream in(it->path() / "SKILL.md", std::ios::binary);
      if (!in) continue;
      std::ostringstream text;
      text << in.rdbuf();
      bytes += text.str().size();
    }
  }
  return bytes;
}

// The child: one set-up step with the home and data folder given, its time on standard output.
int run_setup() {
  Runtime runtime{2, 2};
  HeadlessShell shell;
  AppHandle app = std::make_shared<Application>(shell, runtime, true);
  auto a = bench::Clock::now();
  auto done = setup_app(app, [](const fs::path&) { return Result<>{}; });
  double ms = bench::ms_since(a);
  std::printf("%.3f %s\n", ms, done ? "ok" : done.error().c_str());
  std::fflush(stdout);
  kill_all_children();
  ::_exit(0);
}

// Starts this program as the child with that home, and reads its time; a negative number when it failed.
double setup_ms(const fs::path& home, const fs::path& data) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("CORVELLA_HOME", data.c_str(), 1);
    ::setenv("CORVELLA_HIDDEN", "1", 1);
    ::execl("/proc/self/exe", "skills_bench", "--setup", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (text.find(" ok") == std::string::npos) return -1;
  return std::atof(text.c_str());
}

double median_setup(const fs::path& home, const fs::path& data) {
  std::vector<double> t;
  for (int i = 0; i < 5; ++i) {
    double ms = setup_ms(home, data);
    if (ms < 0) return -1;
    t.push_back(ms);
  }
  return bench::median(t);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--setup") return run_setup();
  test::TempDir tmp;
  const fs::path& root = tmp.path;
  fs::path home = root / "home", empty = root / "empty", data = root / "data";
  fs::create_directories(empty);
  fs::create_directories(data);
  std::vector<fs::path> sources = make_home(home, root / "plugin");
  for (int i = 0; i < skill_count; ++i) {
    std::string name = "skill-" + std::to_string(i);
    std::string text = "---\nname: " + name;
    text += "\ndescription: Does job number " + std::to_string(i);
    text += " the way the team likes it. Then it checks the result.\n---\n\n# " + name;
    text += "\n\nStep one, step two, step three.\n";
    bench::put(sources[static_cast<std::size_t>(i) % sources.size()] / name / "SKILL.md", text);
  }

  rules::SkillsList list;
  std::size_t found = 0, read = 0;
  double scan = bench::median_ms(10, [&] {
    rules::scan_skills(list, home);
    found = list.skills.size();
  });
  double floor = bench::median_ms(10, [&] { read = plain_walk(sources); });
  std::printf("skills_bench: scan_skills of %zu skills in 7 sources (warm cache): %.2f ms median of 10\n", found, scan);
  std::printf("skills_bench: floor, a plain walk reading the same SKILL.md files (%zu bytes): %.2f ms; ratio %.2f x (aim 2 x): %s\n",
              read, floor, scan / floor, scan <= 2 * floor ? "within" : "over");

  double with_home = median_setup(home, data / "with");
  double without = median_setup(empty, data / "without");
  if (with_home < 0 || without < 0)
    std::printf("skills_bench: the set-up step did not run here; no set-up figures\n");
  else
    std::printf("skills_bench: the set-up step: %.1f ms with that home, %.1f ms with an empty one (median of 5)\n",
                with_home, without);
  return 0;
}
