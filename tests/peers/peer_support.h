#pragma once
// What the tests with the real agent programs share: the loopback fake of the model companies (started
// from tests/fakes with a script of turns) and a PATH folder holding the installed agent programs.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"
#include "util/json.h"
#include "util/process.h"

namespace corvella::test {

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

// Whether a process of that id still runs (a zombie counts as gone).
bool alive(pid_t pid);

}  // namespace corvella::test
