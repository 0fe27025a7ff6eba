// Child program for the SDK test of the agents' file tools: the real tool server with its real
// dispatcher over a small fixture folder, one door of each kind, each pane with a running answer.
// It writes one JSON line {"folder", "doors": {kind: address}, "catalogue": {kind: tools}}, then one
// line {"pane", "news"} for every news item a tool sends, and serves until its input closes.
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "helper_support.h"
#include "hub/server.h"
#include "tools/catalogue.h"
#include "tools/pane_tools.h"

using namespace corvella;
using namespace corvella::hub;

namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

std::string from_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return bytes;
}

std::mutex out_lock;

void print_line(const json::value& line) {
  std::lock_guard hold(out_lock);
  std::printf("%s\n", json::serialize(line).c_str());
  std::fflush(stdout);
}

}  // namespace

int main() {
  char made[] = "/tmp/corvella-file-doors-XXXXXX";
  if (!::mkdtemp(made)) return 1;
  fs::path data = fs::canonical(made);
  fs::path folder = data / "work";
  fs::create_directories(data / "pictures");
  write(folder / "notes.txt", "first line\nsecond line\nthird line\n");
  write(folder / "src" / "main.c", "int main(void) { return 0; }\n");
  write(folder / ".env", "KEY=secret\n");
  write(folder / ".git" / "config", "[core]\n");
  // The smallest PNG: 1x1, one grey pixel.
  write(folder / "dot.png", from_hex("89504e470d0a1a0a0000000d49484452000000010000000108000000003a7e9b55"
                                    "0000000a49444154789c636800000082008177cd72b60000000049454e44ae426082"));

  asio::io_context io;
  asio::thread_pool pool(2);
  auto state = make_tool_state(data, nullptr);
  if (!state) {
    std::fprintf(stderr, "file_door_server: %s\n", state.error().c_str());
    return 1;
  }
  (*state)->blocking = [&pool](std::function<void()> work) { asio::post(pool, std::move(work)); };
  if (auto served = serve_tool_server(io, *state); !served) {
    std::fprintf(stderr, "file_door_server: %s\n", served.error().c_str());
    return 1;
  }

  json::object doors, catalogue;
  for (std::string kind : {"claude", "gemini", "draw", "local"}) {
    std::string pane = "pane-" + kind;
    doors[kind] = open_tool_door(**state, pane, folder, kind);
    catalogue[kind] = tools::tool_definitions(kind, {});
    tools::set_pane_tool_folder(**state, pane, folder, [pane](json::value news) {
      print_line(json::object{{"pane", pane}, {"news", std::move(news)}});
    });
  }
  print_line(json::object{{"folder", folder.string()}, {"doors", doors}, {"catalogue", catalogue}});

  test::serve_until_input_closes(io);
  pool.join();
  std::error_code ec;
  fs::remove_all(data, ec);
}
