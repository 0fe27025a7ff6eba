// Time from a local question (no folder) to its first text news, beside curl -N sending the same
// /chat/completions body to the same loopback fake and reading its first byte, in the same run; and
// the think filter over a 1 MB streamed answer beside a plain copy of the same pieces. Medians, taken
// in turn. It reports; it never fails a run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>

#include "local/chat_stream.h"
#include "local/local_turn.h"
#include "local/servers.h"
#include "peer_support.h"
#include "shell/app_state.h"

using namespace corvella;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string find_program(const char* name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A 1 MB answer in 64-byte pieces, with a thinking part now and then whose tags fall across pieces.
std::vector<std::string> streamed_pieces() {
  std::string whole;
  while (whole.size() < (1u << 20)) {
    whole += "Some answer text that goes on for a while, with words and numbers 12345. ";
    if (whole.size() % 7 == 0) whole += "<think>a short thought</think>";
  }
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < whole.size(); at += 64) pieces.push_back(whole.substr(at, 64));
  return pieces;
}

}  // namespace

int main() {
  std::string curl = find_program("curl");
  test::TempDir data, run, xdg;
  test::FakeModels fake(R"({"local":{"kind":"openai"},"models":{"openai":["qwen"]},
                            "turns":[{"match":{"api":"chat"},"text":["First ","second"],"repeat":true}]})");
  test::ScopedEnv x{"XDG_DATA_HOME", xdg.path.c_str()}, rt{"XDG_RUNTIME_DIR", run.path.c_str()},
      bus{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  Runtime runtime{4, 2};
  auto app = std::make_shared<App>();
  app->store = std::make_shared<Store>(data.path);
  app->runtime = &runtime;
  app->engines = std::make_shared<engines::EngineState>();
  auto added = local::add_server(*app->store, "Fake", fake.url(), "");
  if (!added) {
    std::printf("local_turn_bench: the server could not be added (%s); nothing measured\n",
                added.error().c_str());
    return 0;
  }
  std::string model_id = std::string(added->get_array().back().get_object().at("id").get_string()) + "#qwen";
  std::vector<engines::Message> chat{engines::Message{"user", "Hello", std::nullopt, {}, {}}};

  auto first_text = [&]() -> double {
    auto start = Clock::now();
    auto got = std::make_shared<std::promise<Clock::time_point>>();
    auto once = std::make_shared<std::once_flag>();
    engines::NewsFn news = [got, once](const json::value& v) {
      if (text_member(v, "text")) std::call_once(*once, [&] { got->set_value(Clock::now()); });
    };
    auto end = asio::co_spawn(runtime.io(),
                              local::local_model_turn(app, "bench", chat, std::nullopt, model_id, news,
                                                      std::make_shared<StopHandle>()),
                              asio::use_future);
    auto first = got->get_future();
    if (first.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return -1;
    auto at = first.get();
    end.wait();
    return std::chrono::duration<double, std::milli>(at - start).count();
  };

  // The body the turn sends, taken from the fake's log after one turn.
  first_text();
  json::value body;
  for (const auto& r : fake.requests())
    if (auto p = text_member(r, "path"); p && p->ends_with("/chat/completions")) body = *member(r, "body");
  test::write_file(data.path / "body.json", to_json(body));
  std::string curl_line =
      curl + " -sN -o /dev/null -w '%{time_starttransfer}' -X POST -H 'Content-Type: application/json'" +
      " --data-binary @" + (data.path / "body.json").string() + " " + fake.url() + "/v1/chat/completions";
  auto curl_first_byte = [&]() -> double {
    FILE* p = popen(curl_line.c_str(), "r");
    if (!p) return -1;
    double seconds = -1;
    if (std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
    pclose(p);
    return seconds * 1000;
  };

  std::vector<double> ours, floor;
  for (int i = 0; i < 30; ++i) {
    ours.push_back(first_text());
    if (!curl.empty()) floor.push_back(curl_first_byte());
  }
  double o = median(ours), c = median(floor);
  if (curl.empty()) {
    std::printf("local_turn_bench: ask to first text, median of 30: %.2f ms (no curl for the floor)\n", o);
  } else {
    std::printf(
        "local_turn_bench: ask to first text, median of 30: %.2f ms; curl -N first byte: %.2f ms; aim %.2f "
        "ms\n",
        o, c, c * 1.2 + 5);
  }

  auto pieces = streamed_pieces();
  std::vector<double> filtered, copied;
  std::size_t sink = 0;
  for (int i = 0; i < 15; ++i) {
    auto start = Clock::now();
    local::ThinkFilter f;
    std::vector<local::ThinkFilter::Piece> out;
    for (const auto& p : pieces) {
      f.feed(p, out);
      for (const auto& piece : out) sink += piece.text.size();
      out.clear();
    }
    f.finish(out);
    filtered.push_back(ms_since(start));
    start = Clock::now();
    std::string copy;
    for (const auto& p : pieces) {
      std::string piece(p);
      copy += piece;
    }
    sink += copy.size();
    copied.push_back(ms_since(start));
  }
  // Kept past the loops, so that neither loop's work can be left out.
  asm volatile("" : : "r"(sink) : "memory");
  std::printf(
      "local_turn_bench: think filter over 1 MB in %zu pieces, median of 15: %.2f ms; plain copy: %.2f ms\n",
      pieces.size(), median(filtered), median(copied));
  runtime.stop();
  return 0;
}
