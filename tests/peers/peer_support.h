#pragma once
// What the tests with the real agent programs share: the loopback fake of the model companies (started
// from tests/fakes with a script of turns) and a PATH folder holding the installed agent programs.
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/runtime.h"
#include "engines/answer.h"
#include "test_support.h"
#include "util/json.h"
#include "util/process.h"

namespace corvella::test {

// A script of the fake: every turn answers "Hello" in two pieces, with its usage.
inline constexpr const char* two_pieces = R"({"turns":[{"text":["Hel","lo"],"usage":{"in":100,"out":20},"repeat":true}]})";

// The source tree (for tests/fakes and node_modules).
std::filesystem::path source_dir();

class FakeModels {
 public:
  // Starts the fake with the script (a JSON text such as {"turns":[...]}) and waits for its port.
  explicit FakeModels(const std::string& script);
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Every request so far, as the fake logged it.
  std::vector<json::value> requests() const;
  // The streamed answers whose client went away before their end, as the fake saw them.
  std::size_t closed_early() const;
  // Replaces the script (and the queue of turns); a test failure when the fake does not take it.
  void script(const std::string& text);

 private:
  TempDir dir_;
  int port_ = 0;
  std::optional<Helper> server_;  // declared after dir_, so that it ends before the folder goes
};

// A folder with `claude` in it, linked to the Claude Code that the test set-up installed; nothing when
// it is not installed.
std::optional<std::filesystem::path> claude_bin(const std::filesystem::path& folder);

// A folder with `codex` in it, linked to the Codex that the test set-up installed; nothing when it is
// not installed.
std::optional<std::filesystem::path> codex_bin(const std::filesystem::path& folder);

// A folder with `agy` in it: a launcher of the installed Gemini CLI over the Agent Client Protocol with
// that model; nothing when it is not installed.
std::optional<std::filesystem::path> gemini_bin(const std::filesystem::path& folder, const std::string& model);

// A program `name` in `folder` that runs the stand-in `script` of tests/fakes under node, with `args`
// (shell words) after it.
void node_stand_in(const std::filesystem::path& folder, const std::string& name, const std::string& script,
                   const std::string& args = "\"$@\"");

// Codex's config.toml for the fake at `url`. The last three settings keep Codex off the network at
// start (its update check, plugin sync and analytics), so it reaches only the fake.
std::string codex_config(const std::string& url);

// The environment of Claude Code against the fake: PATH of `bin` before the system's, a HOME and
// runtime folder of its own, no desktop data folder nor session bus. `api_key` is the
// ANTHROPIC_API_KEY (nullptr: unset), left as the test program found it when nullopt.
struct ClaudeEnv {
  ClaudeEnv(const std::filesystem::path& bin, const std::filesystem::path& home, const std::filesystem::path& run,
            const std::string& url, std::optional<const char*> api_key);
  ScopedEnv path, h, base, token, quiet, rt, x, bus;
  std::optional<ScopedEnv> key;
};

// The environment of Codex against the fake: PATH of `bin` before the system's, a HOME, CODEX_HOME,
// TMPDIR (outside CODEX_HOME, or Codex cannot unpack its helpers) and runtime folder of its own, a
// dummy key, no desktop data folder nor session bus.
struct CodexEnv {
  CodexEnv(const std::filesystem::path& bin, const std::filesystem::path& home, const std::filesystem::path& codex_home,
           const std::filesystem::path& tmp, const std::filesystem::path& run);
  ScopedEnv path, h, ch, key, t, rt, x, bus;
};

// The app as the set-up step makes it over `data` (its pictures folder made): the store, the runtime, a
// running tool server and engines of its own.
void start_app(App& app, Runtime& runtime, const std::filesystem::path& data);

// Stops the Claude Code process of every pane, so none outlives the test.
void stop_claudes(App& app);

// What answers sent, from any thread.
class NewsLog {
 public:
  std::function<void(const json::value&)> sink();
  std::vector<json::value> all() const;
  // The "news" of every item, of one pane or (empty) of all.
  std::vector<json::value> news(std::string_view pane = {}) const;
  // The texts among the pane's news, piece by piece.
  std::vector<std::string> texts(std::string_view pane) const;
  void clear();

 private:
  mutable std::mutex lock_;
  std::vector<json::value> sent_;
};

// A test of the app with the real Claude Code on PATH against the fake playing `script`, skipped when
// Claude Code is not installed; its processes are stopped at the end. `api_key` as for ClaudeEnv.
class ClaudeApp : public ::testing::Test {
 protected:
  ClaudeApp(const std::string& script, std::optional<const char*> api_key);
  void SetUp() override;
  void TearDown() override;

  TempDir home, data, bin, run;
  FakeModels fake;
  ClaudeEnv env;
  Runtime runtime{4, 2};
  std::shared_ptr<App> app = std::make_shared<App>();
  NewsLog news;  // what the answers sent, when the test's questions send it here
};

// What a chat's new agent session must be told, saved for a pane whose chat works in a picked folder: an
// everywhere rule, an allowed command of the folder, a skill that is on (found under `home`), and the
// pane's project with its notes. Each text is the piece the instructions carry. The data folder must be
// CORVELLA_HOME. The pane leaves the project with this.
struct SavedBrief {
  SavedBrief(App& app, const std::filesystem::path& data, const std::filesystem::path& home,
             const std::filesystem::path& folder, std::string pane);
  ~SavedBrief();
  SavedBrief(const SavedBrief&) = delete;
  SavedBrief& operator=(const SavedBrief&) = delete;

  std::string pane;
  std::string folder;  // as the folder check gave it back; empty when it refused
  std::string rule = "- Answer like a pirate";
  std::string command = "You can run only these commands, with run_command: unit-tests.";
  std::string skill = "- fmt: Formats the code.";
  std::string notes = "These are the project's shared notes, written by the user. Follow them in every "
                      "answer:\n<project_notes>\nWater on Mondays.\n</project_notes>";
  std::string notes_changed = "[The project notes changed.";
};

// A text as it stands inside a JSON string, to be found in a request's JSON.
std::string json_escaped(const std::string& text);

// The chat of `pane` goes on in `folder` with `question`, answered within `limit`: the answer's end as JSON
// text. The question joins `chat`, and so does "Hello" as its answer.
std::string ask_next(const std::shared_ptr<App>& app, Runtime& runtime, const std::function<void(const json::value&)>& sink,
                     const std::string& pane, const engines::Pick& pick, const std::string& folder, std::vector<std::string>& chat,
                     std::string question, std::chrono::seconds limit);

// A question of the pane to `pick`: the chat's messages take turns, the person's first.
engines::Question chat_question(std::string pane, engines::Pick pick, const std::vector<std::string>& chat);

// The future's value, or `timed_out` and a test failure when it is not ready within `limit`.
template <class T>
T wait_or(std::future<T> f, std::chrono::seconds limit, T timed_out) {
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no end within " << limit.count() << " s";
    return timed_out;
  }
  return f.get();
}

}  // namespace corvella::test
