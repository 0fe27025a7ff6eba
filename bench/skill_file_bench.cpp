// skill_file of a 300,000-byte text file through one door of the local tool server, beside read_file of
// the same file through the same door in the same run, which is the floor: both go through the real
// dispatcher, the pool for blocking work and the same descriptor reader, so what is left is the skill's
// own look-up and path checks, and the size of the answer: read_file reads the whole file too, but
// sends at most its first 150,000 bytes, where skill_file sends all 300,000. Calls are timed from the request's first byte to the answer's last, in
// alternating rounds on one connection. It reports; it never fails because a machine is slow.
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "hub/server.h"
#include "rules/skills.h"
#include "tools/pane_tools.h"

using namespace corvella;
using namespace corvella::hub;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

constexpr int rounds = 20;
constexpr int calls_per_round = 10;
constexpr std::size_t file_size = 300'000;

struct Client {
  asio::io_context io;
  tcp::socket socket{io};
  beast::flat_buffer buffer;
  std::string host;
  std::string target;

  Client(std::uint16_t port, std::string door) : host("127.0.0.1:" + std::to_string(port)), target(std::move(door)) {
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    socket.set_option(tcp::no_delay(true));
  }
  // One call; its time in ms, or a negative number when it failed or gave less than `least` bytes.
  double call(const std::string& tool, const std::string& arguments, std::size_t least) {
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
                       R"(","arguments":)" + arguments + "}}";
    std::string request = "POST " + target + " HTTP/1.1\r\nHost: " + host +
                          "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto start = bench::Clock::now();
    asio::write(socket, asio::buffer(request));
    http::response_parser<http::string_body> parser;
    parser.body_limit(16'000'000);
    http::read(socket, buffer, parser);
    double took = bench::ms_since(start);
    const auto& res = parser.get();
    bool whole = res.result() == http::status::ok && res.body().find(R"("isError":false)") != std::string::npos &&
                 res.body().size() > least;
    return whole ? took : -1;
  }
};

}  // namespace

namespace {

int run_bench() {
  test::TempDir tmp;
  const fs::path& data = tmp.path;
  fs::path folder = data / "work";
  fs::create_directories(folder);
  {
    // Lines of 299 letters and a line end, so that read_file's window of 2,000 lines is not what cuts it.
    std::string text;
    while (text.size() < file_size) text += std::string(299, static_cast<char>('a' + text.size() % 26)) + "\n";
    text.resize(file_size);
    std::ofstream(folder / "SKILL.md") << "A skill to time.\n";
    std::ofstream(folder / "reference.md", std::ios::binary) << text;
    // The 500 lines that read_file sends of it, as a file of their own.
    std::ofstream(folder / "window.md", std::ios::binary) << text.substr(0, 500 * 300 - 1);
  }
  asio::io_context io;
  asio::thread_pool pool(4);
  auto state = make_tool_state(data, nullptr);
  if (!state) {
    std::printf("skill_file_bench: %s\n", state.error().c_str());
    return 0;
  }
  (*state)->blocking = [&pool](std::function<void()> work) { asio::post(pool, std::move(work)); };
  auto skills = std::make_shared<rules::SkillsList>();
  skills->scanned = true;
  skills->skills.push_back({"timed", folder, "Claude"});
  (*state)->skills = skills;
  if (auto served = serve_tool_server(io, *state); !served) {
    std::printf("skill_file_bench: %s\n", served.error().c_str());
    return 0;
  }
  auto address = open_tool_door(**state, "bench", folder, "claude");
  tools::set_pane_tool_folder(**state, "bench", folder, [](const json::value&) {});

  bench::IoThreads workers(io, 2);

  std::vector<double> skill, read, window;
  int failed = 0;
  {
    Client client((*state)->port, address.substr(address.rfind('/')));
    auto one = [&](std::vector<double>& into, const char* tool, const char* arguments) {
      bool whole = std::string_view(tool) == "skill_file" && std::string_view(arguments).find("window") == std::string_view::npos;
      double ms = client.call(tool, arguments, whole ? file_size : 100'000);
      if (ms < 0) ++failed;
      else into.push_back(ms);
    };
    const char* skill_args = R"({"name":"timed","path":"reference.md"})";
    const char* read_args = R"({"path":"reference.md"})";
    const char* window_args = R"({"name":"timed","path":"window.md"})";
    std::vector<double> warm;
    for (int i = 0; i < 5; ++i) one(warm, "skill_file", skill_args), one(warm, "read_file", read_args);
    for (int r = 0; r < rounds; ++r) {
      bool skill_first = r % 2 == 0;
      for (int i = 0; i < calls_per_round; ++i) one(skill_first ? skill : read, skill_first ? "skill_file" : "read_file",
                                                    skill_first ? skill_args : read_args);
      for (int i = 0; i < calls_per_round; ++i) one(skill_first ? read : skill, skill_first ? "read_file" : "skill_file",
                                                    skill_first ? read_args : skill_args);
      for (int i = 0; i < calls_per_round; ++i) one(window, "skill_file", window_args);
    }
  }
  using bench::Middle;
  double s = bench::median(skill, Middle::mean), f = bench::median(read, Middle::mean),
         w = bench::median(window, Middle::mean);
  std::printf("skill_file_bench: skill_file of %zu bytes median %.3f ms over %zu calls; read_file of the same "
              "file through the same door (150,000 bytes of it sent) median %.3f ms over %zu calls (floor); %.2fx%s\n",
              file_size, s, skill.size(), f, read.size(), f > 0 ? s / f : 0.0,
              failed ? (", " + std::to_string(failed) + " calls failed").c_str() : "");
  std::printf("skill_file_bench: skill_file of those 149,999 bytes alone median %.3f ms over %zu calls; %.2fx the "
              "read_file floor\n",
              w, window.size(), f > 0 ? w / f : 0.0);

  workers.stop();
  pool.join();
  return 0;
}

}  // namespace

int main() { return bench::reporting_faults("skill_file_bench", run_bench); }
