// Times run_command of a line that prints 100,000 lines, from the call to its report (what the agent
// waits for), beside the floor in the same run: the same line run by `bash -c` with its output into
// /dev/null. The folder's list holds the command with a saved yes, in mode full, so no card waits. Each
// is run once untimed, then the median of 10 runs is reported. It reports; it never fails.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hub/dispatch.h"
#include "rules/commands.h"
#include "tools/pane_tools.h"
#include "util/json.h"

using namespace corvella;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr int runs = 10;
constexpr const char* line = "seq 1 100000";

template <class F>
double median_ms(F&& f) {
  f();
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return (t[runs / 2 - 1] + t[runs / 2]) / 2;
}

void bash_into_null(const fs::path& folder) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(folder.c_str()) != 0) ::_exit(127);
    std::string script = std::string(line) + " >/dev/null";
    ::execl("/bin/bash", "bash", "--noprofile", "--norc", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status;
  ::waitpid(pid, &status, 0);
}

}  // namespace

int main() {
  fs::path root = fs::temp_directory_path() / ("corvella-command-bench-" + std::to_string(::getpid()));
  fs::path data = root / "data", work = root / "work";
  fs::create_directories(data);
  fs::create_directories(work);
  auto made = hub::make_tool_state(data, nullptr);
  if (!made) {
    std::printf("command_bench: no tool state; nothing measured\n");
    return 0;
  }
  hub::ToolStateRef state = *made;
  auto listed = rules::set_command_list(*state->commands, work,
                                        parse_json(std::string(R"([{"name":"count","run":")") + line + "\"}]")->as_array());
  if (!listed) {
    std::printf("command_bench: the list could not be saved: %s\n", listed.error().c_str());
    return 0;
  }
  tools::set_pane_approval(*state, "p1", "full", "Count");
  tools::set_pane_tool_folder(*state, "p1", work, [](const json::value&) {});
  std::string url = hub::open_tool_door(*state, "p1", work, "claude");
  hub::DoorRef door = hub::find_door(*state, url.substr(url.rfind('/') + 1));

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::size_t report_chars = 0;
  auto call = [&] {
    auto f = asio::co_spawn(io, hub::dispatch_tool_call("run_command", parse_json(R"({"name":"count"})").value(), door,
                                                        state, nullptr),
                            asio::use_future);
    auto got = f.get();
    report_chars = got ? got->at(0).at("text").as_string().size() : 0;
  };
  double tool = median_ms(call);
  double floor = median_ms([&] { bash_into_null(work); });
  guard.reset();
  io.stop();
  runner.join();

  std::printf("command_bench: run_command of \"%s\" (100,000 lines): %.1f ms median of %d (report %zu bytes)\n", line,
              tool, runs, report_chars);
  std::printf("command_bench: floor, bash -c into /dev/null: %.1f ms; aim 1.5 x floor + 20 ms = %.1f ms: %s\n", floor,
              1.5 * floor + 20, tool <= 1.5 * floor + 20 ? "within" : "over");
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
