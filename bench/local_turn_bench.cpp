// Time from a local question (no folder) to its first text news, beside curl -N sending the same
// /chat/completions body to the same loopback fake and reading its first byte, in the same run; and
// the think filter over a 1 MB streamed answer beside a plain copy of the same pieces. Medians, taken
// in turn. It reports; it never fails a run.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "local/chat_stream.h"
#include "local/local_turn.h"
#include "local/servers.h"

using namespace corvella;
using bench::Clock;
using bench::median;
using bench::ms_since;

namespace {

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

namespace {

int run_bench() {
  std::string curl = bench::system_program("curl");
  test::TempDir data, run, xdg;
  test::FakeModels fake(R"({"local":{"kind":"openai"},"models":{"openai":["qwen"]},
                            "turns":[{"match":{"api":"chat"},"text":["First ","second"],"repeat":true}]})");
  bench::NoBusEnv env(xdg.path, run.path);
  Runtime runtime{4, 2};
  auto app = bench::agent_app(runtime, data.path);
  auto added = local::add_server(*app->store, "Fake", fake.url(), "");
  if (!added) {
    std::printf("local_turn_bench: the server could not be added (%s); nothing measured\n",
                added.error().c_str());
    return 0;
  }
  std::string model_id = std::string(added->get_array().back().get_object().at("id").get_string()) + "#qwen";
  std::vector<engines::Message> chat{engines::Message{"user", "Hello", std::nullopt, {}, {}}};

  auto first_text = [&](int) -> double {
    return bench::first_text_ms(
        runtime,
        [&](engines::NewsFn news) {
          return local::local_model_turn(app, "bench", chat, std::nullopt, model_id, std::move(news),
                                         std::make_shared<StopHandle>());
        },
        std::chrono::seconds(30), bench::bare_text);
  };

  // The body the turn sends, taken from the fake's log after one turn.
  first_text(0);
  json::value body;
  for (const auto& r : fake.requests())
    if (auto p = text_member(r, "path"); p && p->ends_with("/chat/completions")) body = *member(r, "body");
  test::write_file(data.path / "body.json", to_json(body));
  std::string curl_line =
      curl + " -sN -o /dev/null -w '%{time_starttransfer}' -X POST -H 'Content-Type: application/json'" +
      " --data-binary @" + (data.path / "body.json").string() + " " + fake.url() + "/v1/chat/completions";
  bench::first_text_beside_curl("local_turn_bench", 30, first_text, curl, curl_line);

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

}  // namespace

int main() { return bench::reporting_faults("local_turn_bench", run_bench); }
