// A Gemini turn on a key whose model reads a file ten times, one read_file call a pass, end to end:
// eleven requests to the loopback fake and ten tools/call requests to the pane's door of the real tool
// server. Beside it, in the same run, one curl process sends the same eleven bodies to the same fake and
// the same ten tools/call requests to a door of the same server, in the turn's order. Medians, taken in
// turn. It reports; it never fails a run.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "api/gemini_turn.h"
#include "tools/pane_tools.h"
#include "tools/tool_state.h"

using namespace corvella;
using bench::Clock;
using bench::median;
using bench::ms_since;

namespace {

constexpr int calls = 10;
constexpr int rounds = 15;

std::string script() {
  std::string turns;
  for (int i = 0; i < calls; ++i)
    turns += R"({"match":{"api":"gemini"},"tool_calls":[{"name":"read_file","input":{"path":"notes.txt"}}],)"
             R"("usage":{"in":1000,"out":20}},)";
  return R"({"turns":[)" + turns + R"({"match":{"api":"gemini"},"text":"It says plum."}]})";
}

}  // namespace

namespace {

int run_bench() {
  std::string curl = bench::system_program("curl");
  test::TempDir data, run, xdg, work;
  std::string notes;
  for (int i = 0; i < 100; ++i) notes += "line " + std::to_string(i) + ": the secret word is plum\n";
  test::write_file(work.path / "notes.txt", notes);
  test::FakeModels fake(script());
  bench::NoBusEnv env(xdg.path, run.path);
  bench::TestApiEnv api(fake.url());
  Runtime runtime{4, 2};
  auto app = bench::agent_app(runtime, data.path);
  auto started = hub::start_tool_server(runtime.io(), data.path, nullptr);
  if (!started) {
    std::printf("gemini_turn_bench: the tool server did not start (%s); nothing measured\n", started.error().c_str());
    return 0;
  }
  app->tools = *started;
  tools::set_pane_tool_folder(*app->tools, "bench", work.path, [](const json::value&) {});
  std::vector<engines::Message> chat{engines::Message{"user", "What does notes.txt say?", std::nullopt, {}, {}}};
  engines::Pick pick{.kind = "gemini", .model = "gemini-4-carbon"};

  int texts = 0;
  auto turn = [&]() -> double {
    fake.script(script());
    texts = 0;
    auto start = Clock::now();
    engines::NewsFn news = [&texts](const json::value& v) {
      if (text_member(v, "text")) ++texts;
    };
    auto done = asio::co_spawn(runtime.io(),
                               api::gemini_key_turn(app, "bench", chat, work.path, pick, engines::SignIn{"bench-key", 100},
                                                    news, std::make_shared<StopHandle>()),
                               asio::use_future);
    auto outcome = done.get();
    double ms = ms_since(start);
    if (!outcome) {
      std::printf("gemini_turn_bench: the turn failed: %s\n", outcome.error().c_str());
      return -1;
    }
    return ms;
  };

  // The bodies the turn sends, from the fake's log after one turn, and the door's calls as the turn
  // makes them; the floor sends both in the turn's order from one curl process.
  if (turn() < 0) return 0;
  std::vector<json::value> bodies;
  for (const auto& r : fake.requests())
    if (auto p = text_member(r, "path"); p && p->find(":streamGenerateContent") != std::string_view::npos)
      bodies.push_back(*member(r, "body"));
  if (bodies.size() < calls + 1) {
    std::printf("gemini_turn_bench: the turn sent %zu requests, not %d; nothing measured\n", bodies.size(), calls + 1);
    return 0;
  }
  bodies.erase(bodies.begin(), bodies.end() - (calls + 1));
  std::string door = hub::open_tool_door(*app->tools, "bench-curl", work.path, "local");
  tools::set_pane_tool_folder(*app->tools, "bench-curl", work.path, [](const json::value&) {});
  test::write_file(data.path / "call.json",
                   R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_file",)"
                   R"("arguments":{"path":"notes.txt"}}})");
  std::string line = curl;
  std::string gemini_url = fake.url() + "/v1beta/models/gemini-4-carbon:streamGenerateContent?alt=sse";
  for (int i = 0; i <= calls; ++i) {
    auto file = data.path / ("body" + std::to_string(i) + ".json");
    test::write_file(file, to_json(bodies[i]));
    if (i > 0) line += " --next";
    line += " -sN -o /dev/null -X POST -H 'Content-Type: application/json' -H 'x-goog-api-key: bench-key'"
            " --data-binary @" + file.string() + " '" + gemini_url + "'";
    if (i < calls)
      line += " --next -s -o /dev/null -X POST -H 'Content-Type: application/json' --data-binary @" +
              (data.path / "call.json").string() + " '" + door + "'";
  }
  auto curl_sum = [&]() -> double {
    fake.script(script());
    auto start = Clock::now();
    int code = std::system(line.c_str());
    double ms = ms_since(start);
    return code == 0 ? ms : -1;
  };

  std::vector<double> ours, floor;
  for (int i = 0; i < rounds; ++i) {
    ours.push_back(turn());
    if (!curl.empty()) floor.push_back(curl_sum());
  }
  double o = median(ours);
  if (curl.empty()) {
    std::printf("gemini_turn_bench: turn of %d read_file calls, median of %d: %.2f ms (no curl for the floor)\n",
                calls, rounds, o);
  } else {
    double c = median(floor);
    std::printf(
        "gemini_turn_bench: turn of %d read_file calls (%d requests), median of %d: %.2f ms; curl, the same %d "
        "requests and %d tools/call: %.2f ms; ratio %.2f (aim 1.30)\n",
        calls, calls + 1, rounds, o, calls + 1, calls, c, c > 0 ? o / c : 0.0);
  }
  runtime.stop();
  return 0;
}

}  // namespace

int main() { return bench::reporting_faults("gemini_turn_bench", run_bench); }
