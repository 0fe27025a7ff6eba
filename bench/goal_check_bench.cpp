// Times a goal's check of an allowed `true` in mode full, from the call to its answer (what the goal
// waits for between turns), beside the command tool's own run_command of the same name in the same run:
// the check adds its registrations, the pane's tool entry and the reading of the report. Each is run once
// untimed, then both are taken in turns 20 times and the medians are reported. It reports; it never fails.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/app_state.h"
#include "hub/dispatch.h"
#include "rules/commands.h"
#include "team/goal_check.h"
#include "tools/pane_tools.h"
#include "util/json.h"

using namespace corvella;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr int runs = 20;

int run() {
  bench::DataAndWork folders;
  const fs::path &data = folders.data, &work = folders.work;
  auto made = hub::make_tool_state(data, nullptr);
  if (!made) {
    std::printf("goal_check_bench: no tool state; nothing measured\n");
    return 0;
  }
  auto app = std::make_shared<App>();
  app->tools = *made;
  hub::ToolStateRef state = app->tools;
  auto listed = rules::set_command_list(*state->commands, work, parse_json(R"([{"name":"ok","run":"true"}])")->as_array());
  if (!listed) {
    std::printf("goal_check_bench: the list could not be saved: %s\n", listed.error().c_str());
    return 0;
  }
  tools::set_pane_approval(*state, "goal", "full", "Check the goal");
  tools::set_pane_approval(*state, "tool", "full", "Check the goal");

  asio::io_context io;
  bench::IoThreads runner(io);
  std::string check_answer, tool_answer;
  auto check = [&] {
    auto f = asio::co_spawn(io, team::run_goal_check(app, "goal", work, "ok", [](const json::value&) {}),
                            asio::use_future);
    auto got = f.get();
    check_answer = got ? json::serialize(*got) : got.error();
  };
  auto tool = [&] {
    tools::set_pane_tool_folder(*state, "tool", work, [](const json::value&) {});
    std::string url = hub::open_tool_door(*state, "tool", work, "claude");
    hub::DoorRef door = hub::find_door(*state, url.substr(url.rfind('/') + 1));
    auto f = asio::co_spawn(io, hub::dispatch_tool_call("run_command", parse_json(R"({"name":"ok"})").value(), door,
                                                        state, nullptr),
                            asio::use_future);
    auto got = f.get();
    tool_answer = got ? std::string(got->at(0).at("text").as_string()) : got.error();
    tools::forget_pane_tools(*state, "tool");
  };
  // Taken in turns, so that a machine busy with other work slows both alike.
  check();
  tool();
  std::vector<double> goal_times, tool_times;
  for (int i = 0; i < runs; ++i) {
    auto a = bench::Clock::now();
    check();
    goal_times.push_back(bench::ms_since(a));
    a = bench::Clock::now();
    tool();
    tool_times.push_back(bench::ms_since(a));
  }
  double goal_ms = bench::median(goal_times, bench::Middle::mean);
  double tool_ms = bench::median(tool_times, bench::Middle::mean);
  runner.stop();

  std::printf("goal_check_bench: goal check of \"true\": %.2f ms median of %d (answer %s)\n", goal_ms, runs,
              check_answer.c_str());
  std::printf("goal_check_bench: floor, run_command of the same name: %.2f ms; aim 1.2 x floor = %.2f ms: %s\n",
              tool_ms, 1.2 * tool_ms, goal_ms <= 1.2 * tool_ms ? "within" : "over");
  return 0;
}

}  // namespace

int main() { return bench::reporting_faults("goal_check_bench", run); }
