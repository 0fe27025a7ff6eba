// 1,000 tools/call of echo over the stdio link to an SDK-made tool server, one after another, without a
// door: the link alone, to set beside the SDK's own stdio client in mcp_call_bench.mjs. Reports, never
// fails. Run from the source folder: build/bench/server_link_bench [SCRIPT ARGS...] (node runs SCRIPT with
// ARGS instead of the SDK-made server, e.g. server-everything's dist/index.js stdio).
#include <cstdio>
#include <filesystem>
#include <future>

#include "bench_support.h"
#include "servers/links.h"

using namespace corvella;
using namespace corvella::hub;

namespace {

int run_bench(int argc, char** argv) {
  auto node = find_program("node");
  if (!node) {
    std::printf("server_link_bench: node is not on PATH\n");
    return 0;
  }
  asio::io_context io;
  bench::IoThreads thread(io);
  ToolServer server;
  server.name = "sdk";
  server.kind = "stdio";
  server.command = node->string();
  server.args = {std::filesystem::absolute("tests/fakes/sdk_tool_server.mjs").string()};
  if (argc > 1) server.args.assign(argv + 1, argv + argc);
  ServerHub hub;
  hub.servers = {server};
  auto call = [&] {
    return asio::co_spawn(io, call_server_tool(hub, "sdk", "echo", json::object{{"message", "x"}}), asio::use_future)
        .get();
  };
  auto first = call();
  if (first.failed) std::printf("server_link_bench: %s\n", first.text.c_str());
  constexpr int calls = 1000;
  auto start = bench::Clock::now();
  for (int i = 0; i < calls; ++i) call();
  double ms = bench::ms_since(start);
  std::printf("stdio link, echo: %d calls in %.0f ms, %.3f ms a call\n", calls, ms, ms / calls);
  stop_all_tool_servers(hub);
  thread.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::reporting_faults("server_link_bench", [&] { return run_bench(argc, argv); });
}
