// Child program for the SDK test: the tool server with two tools of its own and a tick of 100 ms.
// "echo" answers with its arguments as JSON text; "slow" answers after 300 ms (or arguments.ms) and
// writes "abandoned" on stderr when its client goes away first. It writes its one door's address on a
// line and serves until its input closes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "helper_support.h"
#include "hub/server.h"

using namespace corvella;
using namespace corvella::hub;

namespace {

json::array text_content(std::string text) {
  json::array content;
  content.emplace_back(json::object{{"type", "text"}, {"text", std::move(text)}});
  return content;
}

asio::awaitable<Result<json::array>> run(std::string name, json::value arguments, DoorRef, ToolStateRef,
                                         StopRef abandoned) {
  if (name == "echo") co_return text_content(to_json(arguments));
  if (name != "slow") co_return fail("There is no tool named " + name + ".");
  const json::value* asked = member(arguments, "ms");
  auto ms = std::chrono::milliseconds(static_cast<long>(asked ? number_of(*asked).value_or(300) : 300));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto until = std::chrono::steady_clock::now() + ms; std::chrono::steady_clock::now() < until;) {
    if (abandoned->signalled()) {
      std::fprintf(stderr, "abandoned\n");
      co_return fail("Abandoned.");
    }
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return text_content("slow done");
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  char made[] = "/tmp/corvella-doors-XXXXXX";
  if (!::mkdtemp(made)) return 1;
  fs::path data = made;
  fs::create_directories(data / "work");

  asio::io_context io;
  auto state = make_tool_state(data, nullptr);
  if (!state) {
    std::fprintf(stderr, "tool_door_server: %s\n", state.error().c_str());
    return 1;
  }
  if (auto served = serve_tool_server(io, *state, {.dispatch = run, .tick = std::chrono::milliseconds(100)});
      !served) {
    std::fprintf(stderr, "tool_door_server: %s\n", served.error().c_str());
    return 1;
  }
  std::printf("%s\n", open_tool_door(**state, "pane-1", data / "work", "claude").c_str());
  std::fflush(stdout);

  test::serve_until_input_closes(io);
  std::error_code ec;
  fs::remove_all(data, ec);
}
