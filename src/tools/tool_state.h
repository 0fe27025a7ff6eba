#pragma once
// The local tool server's shared record: where its files live, the hooks the set-up installs, the
// per-pane records of the tool flow and the open doors. Each table has a lock of its own, held only for
// one table operation.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "core/news.h"
#include "tools/file_turns.h"
#include "util/result.h"
#include "util/stop.h"

namespace corvella::rules {
struct SkillsList;
struct CommandStore;
}

namespace corvella::hub {

namespace asio = boost::asio;

using RecycleBinMover = std::function<Result<>(int folder, const std::string& name, const std::filesystem::path& path)>;

// How a pane's tool calls are approved: the user answers each card (ask), the reviewer answers (auto),
// or everything runs (full).
enum class Approval { ask, reviewer, full };

// What the tool layer knows of a pane from its last question.
struct PaneApproval {
  Approval mode = Approval::ask;
  std::string asked;  // the user's last message, which the reviewer is told the user asked for
};

// A tool call that was answered with a ticket while it goes on.
struct Unfinished {
  std::shared_ptr<void> task;  // the call's outcome, as the call runner keeps it
  StopRef stop;
};

// The answer that runs in a pane, as its tool calls see it.
struct RunningTurn {
  std::filesystem::path folder;  // where the pane's tool calls work
  std::string asked;
  engines::NewsFn news;  // where they report
  StopRef stop = std::make_shared<StopHandle>();  // stops the pane's waiting tool calls
  std::mutex tickets_lock;
  std::map<std::uint64_t, Unfinished> tickets;
  std::atomic<std::uint32_t> refusals{0};
  Approval mode = Approval::ask;
  std::atomic<bool> rest_allowed{false};
};
using TurnRef = std::shared_ptr<RunningTurn>;

// A change card that waits for the user: the answer it waits in, and where the answer's "yes" goes.
struct CardWait {
  TurnRef turn;
  OneShotRef<bool> answer;
  json::object card;  // the card as the chat shows it; empty for the screen's cards
};

// Starts one review of an action by the reviewer model; the box gets its reply, or an error text ("late"
// when it took too long). A review that nobody waits for any more may still finish, unseen.
using Reviewer = std::function<OneShotRef<Result<std::string>>(std::string prompt)>;

// One picture a chat asks for, as the make_picture tool hands it to the picture maker.
struct PictureAsk {
  std::string pane;
  std::string description;
  std::vector<std::string> pictures;  // paths to work from; an empty one stands for the chat's own pictures
  std::filesystem::path folder;       // the pane's folder, where pictures to work from may also lie
  engines::NewsFn news;               // the pane's news
  StopRef gone = std::make_shared<StopHandle>();  // signalled when nobody waits for the picture any more
};
// Makes the picture: the kept file's full path, or the failure text.
using PictureMaker = std::function<asio::awaitable<Result<std::string>>(PictureAsk)>;

// A call of a browser tool, as the dispatcher hands it over: the pane, the tool's name, its arguments,
// the pane's news, and a stop that is signalled when nobody waits for the call any more. Gives the
// content list, or the failure text.
using BrowserEntry = std::function<asio::awaitable<Result<json::array>>(
    std::string pane, std::string name, json::value arguments, engines::NewsFn news, StopRef dropped)>;

// One open door of the local tool server: a session's way in, bound to one pane, folder and kind.
struct ToolDoor {
  std::string pane;
  std::filesystem::path work_folder;
  std::string kind;  // "claude", "draw", "codex", "gemini" or "local"
  std::atomic<std::uint64_t> tickets{0};
  bool file_tools = true;  // false exactly for "draw"
};
using DoorRef = std::shared_ptr<ToolDoor>;

struct ToolState {
  std::filesystem::path undo_folder, pictures_folder, commands_file;
  std::shared_ptr<rules::CommandStore> commands;  // the folders' allowed commands, in commands_file
  RecycleBinMover recycle;
  // Late-bound hooks, each set once by the set-up step, holding only weak references.
  std::mutex hooks_lock;
  PictureMaker picture_maker;
  BrowserEntry browser_hook;
  Reviewer review;  // read and set under hooks_lock; none means "There is no reviewer"
  // Screen help, which the tool server's start puts in: whether a pane has it on, and running command
  // lines on the screen for a pane (lines, goal, pane, the running answer, the call's stop, this record).
  // Read and set under hooks_lock; none means no pane has screen help.
  std::function<bool(std::string_view pane)> screen_on;
  std::function<asio::awaitable<Result<std::string>>(std::string lines, std::string goal, std::string pane,
                                                     std::shared_ptr<RunningTurn> turn, StopRef call_stop,
                                                     std::shared_ptr<ToolState> tools)>
      screen_do;
  // Per pane: the approval record of its last question, and the answer that runs now.
  std::mutex approvals_lock;
  std::map<std::string, PaneApproval, std::less<>> approvals;
  std::mutex panes_lock;
  std::map<std::string, TurnRef, std::less<>> panes;
  std::atomic<std::uint64_t> steps{0};  // the ids of the tools' steps
  // The cards that wait for the user's answer, by card id, and the ids answered "always".
  std::mutex cards_lock;
  std::map<std::string, CardWait, std::less<>> waiting_cards;
  // The browser's site cards that wait, by card id: the answer true lets the agent open the site.
  // Under cards_lock.
  std::map<std::string, OneShotRef<bool>, std::less<>> site_cards;
  std::mutex always_lock;
  std::set<std::string, std::less<>> always_answers;
  // Each pane's turns at its files, so that the changes of one pane to one file follow each other.
  FileTurns file_turns;
  // The open doors, by key.
  std::mutex doors_lock;
  std::map<std::string, DoorRef, std::less<>> doors;
  std::uint16_t port = 0;  // where the server listens; 0 while it does not
  std::weak_ptr<rules::SkillsList> skills;  // the user's skills, once the start-up has listed them
  // Runs work that blocks (file walks, big reads) away from the async workers; inline when unset.
  std::function<void(std::function<void()>)> blocking;
};
using ToolStateRef = std::shared_ptr<ToolState>;

// The record alone, listening nowhere: the "undo" folder is made and records older than 30 days go.
Result<ToolStateRef> make_tool_state(const std::filesystem::path& data_folder, RecycleBinMover recycle);

// The record, with the server listening on 127.0.0.1 at a port the system chose and serving on `io`.
Result<ToolStateRef> start_tool_server(asio::io_context& io, const std::filesystem::path& data_folder,
                                       RecycleBinMover recycle);

// Opens the pane's door of that kind (closing an older one of the same pane and kind) and gives its
// address "http://127.0.0.1:<port>/<key>"; the key is 64 hexadecimal digits from the system's random
// source.
std::string open_tool_door(ToolState& state, std::string_view pane, const std::filesystem::path& folder,
                           std::string_view kind);
// Closes the door of that address (or bare key); an unknown one is ignored.
void close_tool_door(ToolState& state, std::string_view address);
// The open door of that key, or nothing.
DoorRef find_door(ToolState& state, std::string_view key);

}  // namespace corvella::hub
