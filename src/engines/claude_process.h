#pragma once
// One running Claude Code process: started with stream-json in and out, fed one user line per turn, and
// read line by line into the turn's news. A process serves one turn at a time; its turn slot holds the
// waiter of the turn in progress and the news forwarder through which the reader reports it.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/sign_in.h"
#include "core/news.h"
#include "core/records.h"
#include "core/runtime.h"
#include "store/chat_folder.h"
#include "store/usage.h"
#include "tools/tool_state.h"
#include "util/oneshot.h"
#include "util/process.h"

namespace corvella::engines {

struct ClaudeStart {
  Pick pick;
  bool web_search = false;
  std::string system_prompt;
  std::optional<std::filesystem::path> folder;
  std::optional<std::string> door;  // the process's own door of the local tool server
  std::optional<SignIn> sign_in;    // nothing: the user's plan
  std::optional<std::string> resume;  // a session of another app to continue
};

struct ChecklistItem {
  std::string text;
  std::string status;
};

struct ClaudeProcess {
  std::shared_ptr<ChildProcess> child;
  Runtime* runtime = nullptr;  // whose pool reads the pictures of a message; inline without one
  std::atomic<bool> closed{false};
  std::string key;  // what it was started for; a process is reused only for the same key
  Pick pick;
  // The process's own door of the local tool server, closed with the process.
  std::weak_ptr<hub::ToolState> door_state;
  std::optional<std::string> door;

  // The plan, or the key with the dollars left it started with and what it spent since.
  std::mutex spend_lock;
  std::optional<SignIn> sign_in;
  double spent = 0;

  // The turn in progress.
  struct Turn {
    NewsFn news;
    OneShotRef<Result<>> waiter;
    TurnUsage usage;              // of the turn's finished API calls
    std::uint64_t call_out = 0;   // output of the API call in progress
    int calls = 0;                // API calls started in this turn
    // Our own tool server's calls whose result has not come: id -> what the call does, for the chat's
    // line when it fails.
    std::map<std::string, std::string, std::less<>> own_calls;
  };
  std::mutex turn_lock;
  std::optional<Turn> turn;

  std::mutex checklist_lock;
  std::vector<ChecklistItem> checklist;

  std::mutex use_lock;
  std::chrono::system_clock::time_point last_use = std::chrono::system_clock::now();

  std::atomic<std::size_t> seen{0};  // chat messages it already knows

  std::mutex startup_lock;
  OneShotRef<Result<json::value>> startup;  // the answer to "initialize"; taken once
  OneShotRef<bool> first_line = make_one_shot<bool>();  // set by the first output line, or the exit

  std::mutex control_lock;
  std::map<std::string, OneShotRef<Result<json::value>>, std::less<>> pending;  // request id -> waiter
  std::atomic<std::uint64_t> next_request{0};
};
using ClaudeRef = std::shared_ptr<ClaudeProcess>;

// How long a Claude Code that was started may stay silent: without a first output line by then (a
// program stuck on one of its own files, say) its turn ends with a sentence and the process goes.
struct ClaudeLimits {
  std::chrono::milliseconds start{30'000};
};
// Tests shorten it.
ClaudeLimits& claude_limits();

// Where Claude Code is installed: its usual places in the home folder, then PATH.
std::optional<std::filesystem::path> find_cli_program(std::string_view kind);

// Starts Claude Code and sends it "initialize"; does not wait for it. The key reaches the process only
// when the sign-in is a key (it is taken out of the environment otherwise). Blocks while the program is
// started: call it on the pool for blocking work.
Result<ClaudeRef> start_claude_code(Runtime& runtime, const ClaudeStart& start);

// Whether a turn waits in the process's turn slot.
bool claude_process_running(ClaudeProcess& process);

// Whether a process started for one sign-in may serve a turn of another. When it may, its dollars left
// become the lower of its own and the asked sign-in's.
bool warm_process_fits(ClaudeProcess& process, const std::optional<SignIn>& sign_in);

// Ends the waiting turn with "Stopped", marks the process closed, closes its door and ends its process
// tree.
void stop_claude_process(ClaudeProcess& process);

// Ends the waiting turn, if any: books its usage through its news and hands over the outcome. Later
// calls for the same turn are dropped.
void finish_turn(ClaudeProcess& process, std::optional<std::string> failure);

// One user message into the process, then the wait for that turn's end. The pictures are read on the
// process's pool for blocking work, each at most 8,000,000 bytes.
asio::awaitable<Result<>> send_claude_message(NewsFn news, ClaudeRef process, TurnMessage message);

// The answer to the start-up request, within the start's limit; once per process.
asio::awaitable<Result<json::value>> wait_claude_ready(ClaudeRef process);

// Writes a control request and gives the waiter of its answer.
OneShotRef<Result<json::value>> claude_control_request(ClaudeProcess& process, std::string id, std::string subtype);

// What happens when the process's output ended with `text`.
void on_claude_stderr(ClaudeProcess& process, const std::string& text);

// The process-wide switch of the thinking-display start option (off once a process refused it).
bool thinking_display_on();

// How one stream-json output line changes the process and its turn; the reader calls it per line.
void read_claude_line(ClaudeProcess& process, const json::value& line);

}  // namespace corvella::engines
