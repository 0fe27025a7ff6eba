#include "peer_support.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace corvella::test {

namespace fs = std::filesystem;

fs::path source_dir() {
  if (const char* s = std::getenv("CORVELLA_SOURCE")) return fs::path(s);
#ifdef CORVELLA_SOURCE_DIR
  return fs::path(CORVELLA_SOURCE_DIR);
#else
  return fs::current_path();
#endif
}

FakeModels::FakeModels(const std::string& script) {
  write_file(dir_.path / "script.json", script);
  fs::path port_file = dir_.path / "port.txt";
  std::string node = "node", server = (source_dir() / "tests/fakes/model_server.mjs").string();
  std::string script_arg = (dir_.path / "script.json").string(), log_arg = (dir_.path / "log.jsonl").string();
  std::string shell = "exec " + node + " '" + server + "' --script '" + script_arg + "' --log '" + log_arg + "' > '" +
                      port_file.string() + "'";
  const char* argv[] = {"/bin/sh", "-c", shell.c_str(), nullptr};
  if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
  for (int i = 0; i < 200 && port_ == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    auto text = read_file(port_file);
    if (auto v = parse_json(text.substr(0, text.find('\n'))); v && v->is_object()) {
      if (auto n = number_of(v->at("port"))) port_ = static_cast<int>(*n);
    }
  }
}

FakeModels::~FakeModels() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::vector<json::value> FakeModels::requests() const {
  std::vector<json::value> out;
  std::istringstream lines(read_file(dir_.path / "log.jsonl"));
  for (std::string line; std::getline(lines, line);)
    if (auto v = parse_json(line)) out.push_back(std::move(*v));
  return out;
}

void FakeModels::script(const std::string& text) {
  // The fake takes a new script on its own address.
  std::string shell = "node -e \"let d='';process.stdin.on('data',c=>d+=c).on('end',()=>fetch(process.argv[1],"
                      "{method:'POST',body:d}))\" " + url() + "/_fake/script";
  FILE* pipe = ::popen(shell.c_str(), "w");
  if (!pipe) return;
  std::fwrite(text.data(), 1, text.size(), pipe);
  ::pclose(pipe);
}

std::optional<fs::path> claude_bin(const fs::path& folder) {
  fs::path installed = source_dir() / "node_modules/@anthropic-ai/claude-code-linux-x64/claude";
  if (!fs::exists(installed)) return std::nullopt;
  fs::create_directories(folder);
  std::error_code ec;
  fs::create_symlink(installed, folder / "claude", ec);
  return folder;
}

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace corvella::test
