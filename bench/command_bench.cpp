// Times run_command of a line that prints 100,000 lines, from the call to its report (what the agent
// waits for), beside the floor in the same run: the same line run by `bash -c` with its output into
// /dev/null. The folder's list holds the command with a saved yes, in mode full, so no card waits. Each
// is run once untimed, then the median of 10 runs is reported. It reports; it never fails.
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_support.h"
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
  return bench::median_ms(runs, f, bench::Warm::once, bench::Middle::mean);
}

}  // namespace

namespace {

int run_bench() {
  bench::DataAndWork folders;
  const fs::path &data = folders.data, &work = folders.work;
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
  bench::IoThreads runner(io);
  std::size_t report_chars = 0;
  auto call = [&] {
    auto f = asio::co_spawn(io, hub::dispatch_tool_call("run_command", parse_json(R"({"name":"count"})").value(), door,
                                                        state, nullptr),
                            asio::use_future);
    auto got = f.get();
    report_chars = got ? got->at(0).at("text").as_string().size() : 0;
  };
  double tool = median_ms(call);
  double floor = median_ms([&] { bench::bash_c(std::string(line) + " >/dev/null", work); });
  runner.stop();

  std::printf("command_bench: run_command of \"%s\" (100,000 lines): %.1f ms median of %d (report %zu bytes)\n", line,
              tool, runs, report_chars);
  std::printf("command_bench: floor, bash -c into /dev/null: %.1f ms; aim 1.5 x floor + 20 ms = %.1f ms: %s\n", floor,
              1.5 * floor + 20, tool <= 1.5 * floor + 20 ? "within" : "over");
  return 0;
}

}  // namespace

int main() { return bench::reporting_faults("command_bench", run_bench); }
