#pragma once
// What the benchmarks beside the real agent programs and the loopback fake share: their environment,
// the application they answer in, the time to an answer's first text, and curl's first byte as a floor.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/app_state.h"
#include "core/engine_state.h"
#include "engines/answer.h"
#include "local/servers.h"
#include "peer_support.h"

namespace corvella::bench {

// PATH with the agents' folder first, HOME and the runtime folder, for as long as it lives.
struct AgentEnv {
  AgentEnv(const std::filesystem::path& bin, const std::filesystem::path& home_folder,
           const std::filesystem::path& run_folder)
      : path{"PATH", (bin.string() + ":/usr/bin:/bin").c_str()},
        home{"HOME", home_folder.c_str()},
        run{"XDG_RUNTIME_DIR", run_folder.c_str()} {}
  test::ScopedEnv path, home, run;
};

// Claude Code against the fake: its address, a dummy credential under `key`, and none of its other traffic.
struct ClaudeEnv {
  explicit ClaudeEnv(const std::string& fake_url, const char* key_name = "ANTHROPIC_AUTH_TOKEN",
                     const char* key_value = "dummy")
      : base{"ANTHROPIC_BASE_URL", fake_url.c_str()},
        key{key_name, key_value},
        quiet{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"} {}
  test::ScopedEnv base, key, quiet;
};

// Codex against the fake: its settings in `codex_home` (the fake as its model provider, no update
// check, no plugins, no analytics), a dummy key and a temporary folder of its own.
struct CodexEnv {
  CodexEnv(const std::filesystem::path& codex_home, const std::filesystem::path& tmp, const std::string& fake_url)
      : home{"CODEX_HOME", codex_home.c_str()}, key{"OPENAI_API_KEY", "sk-dummy"}, temp{"TMPDIR", tmp.c_str()} {
    test::write_file(codex_home / "config.toml",
                     "model = \"gpt-5.5\"\nmodel_provider = \"fake\"\ncheck_for_update_on_startup = false\n\n"
                     "[model_providers.fake]\nname = \"fake\"\nbase_url = \"" + fake_url +
                         "/v1\"\nenv_key = \"OPENAI_API_KEY\"\nwire_api = \"responses\"\n"
                         "[features]\nplugins = false\n[analytics]\nenabled = false\n");
  }
  test::ScopedEnv home, key, temp;
};

// A run with data and runtime folders of its own and no session bus.
struct NoBusEnv {
  NoBusEnv(const std::filesystem::path& xdg_data, const std::filesystem::path& run_folder)
      : data{"XDG_DATA_HOME", xdg_data.c_str()}, run{"XDG_RUNTIME_DIR", run_folder.c_str()},
        bus{"DBUS_SESSION_BUS_ADDRESS", nullptr} {}
  test::ScopedEnv data, run, bus;
};

// The companies' APIs answered by the fake at `fake_url`.
struct TestApiEnv {
  explicit TestApiEnv(const std::string& fake_url)
      : under_test{"CORVELLA_TEST", "1"}, api{"CORVELLA_TEST_API", fake_url.c_str()} {}
  test::ScopedEnv under_test, api;
};

// An application with its store in `data`, the runtime and the engines' state: what an answer needs.
inline std::shared_ptr<App> agent_app(Runtime& runtime, const std::filesystem::path& data) {
  auto app = std::make_shared<App>();
  app->store = std::make_shared<Store>(data);
  app->runtime = &runtime;
  app->engines = std::make_shared<engines::EngineState>();
  return app;
}

// The fake added to the app's store as the model server "Fake": the id "{server}#{model}" of its model,
// or none after a line that says why nothing is measured.
inline std::optional<std::string> fake_server_model(App& app, const test::FakeModels& fake, const std::string& model,
                                                    const char* bench_name) {
  auto added = local::add_server(*app.store, "Fake", fake.url(), "");
  if (!added) {
    std::printf("%s: the server could not be added (%s); nothing measured\n", bench_name, added.error().c_str());
    return std::nullopt;
  }
  return std::string(added->get_array().back().get_object().at("id").get_string()) + "#" + model;
}

// A question on `pane` whose chat goes user, assistant, user, ... from `chat`.
inline engines::Question question(const std::string& pane, const engines::Pick& pick, const std::vector<std::string>& chat) {
  engines::Question q;
  q.pane = pane;
  q.pick = pick;
  for (std::size_t i = 0; i < chat.size(); ++i)
    q.messages.push_back(engines::Message{i % 2 ? "assistant" : "user", chat[i], std::nullopt, {}, {}});
  return q;
}

// Whether news carries answer text: answer_chat wraps each item in "news"; a turn's own news is bare.
inline bool wrapped_text(const json::value& v) {
  const json::value* news = member(v, "news");
  return news && text_member(*news, "text");
}
inline bool bare_text(const json::value& v) { return text_member(v, "text").has_value(); }

// Milliseconds from the start of a turn to its first news with text, by `is_text`; -1 when none came
// within `limit`. `turn` makes the turn from the sink it sends its news to; the turn is then waited for
// to its end.
template <class Turn>
double first_text_ms(Runtime& runtime, Turn&& turn, std::chrono::seconds limit, bool (*is_text)(const json::value&)) {
  auto start = Clock::now();
  auto got = std::make_shared<std::promise<Clock::time_point>>();
  auto once = std::make_shared<std::once_flag>();
  engines::NewsFn sink = [got, once, is_text](const json::value& v) {
    if (is_text(v)) std::call_once(*once, [&] { got->set_value(Clock::now()); });
  };
  auto end = asio::co_spawn(runtime.io(), turn(std::move(sink)), asio::use_future);
  auto first = got->get_future();
  if (first.wait_for(limit) != std::future_status::ready) return -1;
  auto at = first.get();
  end.wait();
  return std::chrono::duration<double, std::milli>(at - start).count();
}

// The same for a question to answer_chat, which `ask` makes once the clock runs.
template <class Ask>
double answer_first_text_ms(Runtime& runtime, const std::shared_ptr<App>& app, Ask&& ask, std::chrono::seconds limit) {
  return first_text_ms(
      runtime, [&](engines::NewsFn sink) { return engines::answer_chat(app, std::move(sink), ask()); }, limit,
      wrapped_text);
}

// Milliseconds from curl's start of the transfer to its first byte, by curl's own clock: `line` runs
// curl with -w '%{time_starttransfer}'. -1 when it gave no figure.
inline double curl_first_byte_ms(const std::string& line) {
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return -1;
  double seconds = -1;
  if (std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
  ::pclose(p);
  return seconds < 0 ? -1 : seconds * 1000;
}

// `name`'s time to the first text (run i of `runs`), each beside curl's first byte (when there is a curl);
// prints both medians and the aim of 1.2 x curl + 5 ms. A curl run that gave no figure is left out.
inline void first_text_beside_curl(const char* name, int runs, const std::function<double(int)>& ours,
                                   const std::string& curl, const std::string& curl_line, double aim_times = 1.2,
                                   double aim_plus_ms = 5) {
  std::vector<double> mine, floor;
  for (int i = 0; i < runs; ++i) {
    mine.push_back(ours(i));
    if (curl.empty()) continue;
    if (double c = curl_first_byte_ms(curl_line); c >= 0) floor.push_back(c);
  }
  double o = median(mine), c = median(floor);
  if (curl.empty()) {
    std::printf("%s: ask to first text, median of %d: %.2f ms (no curl for the floor)\n", name, runs, o);
  } else if (floor.empty()) {
    std::printf("%s: ask to first text, median of %d: %.2f ms (curl gave no first byte for the floor)\n", name, runs, o);
  } else {
    std::printf("%s: ask to first text, median of %d: %.2f ms; curl -N first byte: %.2f ms; aim %.2f ms\n", name, runs,
                o, c, c * aim_times + aim_plus_ms);
  }
}

}  // namespace corvella::bench
