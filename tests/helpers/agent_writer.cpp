// Child program for the crash test of an agent's confirmed change: in a chat in "full" mode it has
// write_file replace FOLDER/f.txt through the real tool path (approval, stale check, undo record, the
// user-file write), alternating two contents, until it is killed. The test rebuilds both contents.
#include <cstdio>
#include <filesystem>
#include <string>

#include "helper_support.h"
#include "hub/dispatch.h"
#include "tools/pane_tools.h"

using namespace corvella;
namespace fs = std::filesystem;


int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: agent_writer DATA FOLDER\n");
    return 2;
  }
  fs::path data = argv[1], folder = fs::canonical(argv[2]);
  auto state = hub::make_tool_state(data, nullptr);
  if (!state) {
    std::fprintf(stderr, "agent_writer: %s\n", state.error().c_str());
    return 1;
  }
  tools::set_pane_approval(**state, "p1", "full", "Rewrite f.txt");
  tools::set_pane_tool_folder(**state, "p1", folder, [](const json::value&) {});
  std::string url = hub::open_tool_door(**state, "p1", folder, "claude");
  auto door = hub::find_door(**state, url.substr(url.rfind('/') + 1));
  const std::string a = test::crash_content("agent_writer", 'A', 300'000),
                    b = test::crash_content("agent_writer", 'B', 300'000);
  test::say_writing();
  for (bool first = true;; first = !first) {
    json::object args{{"path", "f.txt"}, {"text", first ? a : b}};
    asio::io_context io;
    auto done = asio::co_spawn(io, hub::dispatch_tool_call("write_file", args, door, *state), asio::use_future);
    io.run();
    auto result = done.get();
    if (!result) {
      std::fprintf(stderr, "agent_writer: %s\n", result.error().c_str());
      return 1;
    }
    // The undo records would fill the disk in a loop like this one.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator((*state)->undo_folder, ec)) fs::remove(entry.path(), ec);
  }
}
