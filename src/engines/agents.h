#pragma once
// The agent programs that hold many chats at once: the Codex app-server and the Google agent over the
// Agent Client Protocol. The application keeps one shared connection per kind, started on first use
// and replaced when it closed (the kind's sessions are forgotten then), and one session per (pane,
// kind), each with its own door of the local tool server. ChatGPT on the user's own key runs on a
// private app-server of its own ("codex-key") that is handed the key through its environment only.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "api/sign_in.h"
#include "core/news.h"
#include "core/records.h"
#include "core/turn.h"
#include "engines/rpc.h"
#include "store/usage.h"
#include "tools/tool_state.h"
#include "util/stop.h"

namespace corvella {
struct App;
class Context;
}  // namespace corvella

namespace corvella::engines {

struct AgentSession {
  std::string id;    // the session id; Codex: the thread id
  std::string kind;  // "codex", "codex-key" or "gemini"
  std::string pane;
  ConnectionRef connection;
  std::atomic<std::size_t> seen{0};  // chat messages it already knows
  // Our tool server as this session knows it: a name no server of the user's can have, and its door,
  // which closes with the session.
  std::string server_name;
  std::optional<std::string> door;
  std::weak_ptr<hub::ToolState> door_state;
  std::optional<std::string> key;  // "codex-key": the key it was started for
  json::value models;              // the Agent Client Protocol's availableModels, or null
  std::string model;               // the model last set on an Agent Client Protocol session

  // What a chat's session was told when it started, for as long as it lives: its folder, its
  // instructions (Codex has them as developer instructions; the Google agent, which takes none, gets them
  // in front of its first prompt) and the project paragraph among them, which later notices of changed
  // notes are measured against.
  std::optional<std::filesystem::path> folder;
  std::string instructions;
  std::string notes;
  bool briefed = false;  // the instructions reached the program

  // The turn in progress.
  struct Turn {
    NewsFn news;
    OneShotRef<Result<>> waiter;
    TurnUsage usage;
    std::string model;           // what its usage is priced by
    std::optional<double> left;  // on a key: the dollars it may spend
  };
  std::mutex turn_lock;
  std::optional<Turn> turn;
  std::string turn_id;  // Codex: the turn in progress, from "turn/started"
  // A turn that was ended early (a stop, the key's limit) while the program goes on with it: the usage
  // that still comes for it is booked here, unseen by the page.
  std::string late_turn_id;
  std::function<void(const TurnUsage&)> late_booking;
  std::set<std::string, std::less<>> commentary;  // Codex: agent messages in the commentary phase
  std::uint64_t thoughts = 0;                     // thinking steps so far, for their ids
  // The Google agent: the brain folder's pictures as they were when it began to make one; those that
  // come after are reported once each.
  std::mutex brain_lock;
  std::optional<std::set<std::string>> brain;

  AgentSession() = default;
  AgentSession(const AgentSession&) = delete;
  AgentSession& operator=(const AgentSession&) = delete;
  ~AgentSession();
};
using SessionRef = std::shared_ptr<AgentSession>;

// The kind's program on a new connection (not initialized, not waited for): the Codex app-server, or
// the Google agent (`agy --acp`). `home`: Codex's own home folder instead of its usual one. The Google
// agent runs on the safety settings that this writes into the data folder first, and is not started when
// they cannot be saved. Blocks while the program starts.
Result<ConnectionRef> start_agent_cli(App& app, std::string_view kind, const std::optional<std::filesystem::path>& home,
                                      const std::optional<std::string>& key = std::nullopt);

// The kind's shared connection, started when there is none or the kept one closed (the kind's sessions
// are forgotten then). Never waits for the program.
Result<ConnectionRef> agent_connection(App& app, std::string_view kind);

// The same, initialized.
asio::awaitable<Result<ConnectionRef>> shelf_agent_connection(std::shared_ptr<App> app, std::string kind);

// What a chat's new session is told: the chat's system prompt as a Claude Code chat has it (the folder's
// work and commands, or the plain chat's, then the skills and the rules), then the project paragraph,
// which is also kept on its own.
struct SessionBrief {
  std::string instructions;
  std::string notes;
};

// A new session on the connection, with its own door of the local tool server unless `with_door` is
// false. Without a folder it works in the folder for chats without one. A chat's session is given its
// `brief`; a session of the program's own (a picture, a model list) goes without one.
asio::awaitable<Result<SessionRef>> agent_new_session(std::shared_ptr<App> app, ConnectionRef c, std::string pane,
                                                      std::string kind, std::optional<std::filesystem::path> folder,
                                                      bool with_door = true,
                                                      std::optional<std::string> resume_thread = std::nullopt,
                                                      std::optional<SessionBrief> brief = std::nullopt);

// A Codex session on the shared connection that goes on in an existing thread ("thread/resume"), with
// its own door; not filed as the pane's session, since it serves one turn only.
asio::awaitable<Result<SessionRef>> resume_agent_session(std::shared_ptr<App> app, std::string pane,
                                                         std::optional<std::filesystem::path> folder,
                                                         std::string thread);

// The pane's session of that kind, reused while it works in the same folder, else opened with the chat's
// brief. "codex" with a sign-in opens a "codex-key" session on a private app-server for the key.
asio::awaitable<Result<SessionRef>> start_agent_session(std::shared_ptr<App> app, std::string pane, std::string kind,
                                                        std::optional<std::filesystem::path> folder,
                                                        std::optional<SignIn> sign_in);

struct AgentTurn {
  Pick pick;
  TurnMessage message;
  NewsFn news;
  std::optional<double> left;  // on a key
  // Books usage that comes after the turn was ended; may be empty.
  std::function<void(const TurnUsage&)> late_booking;
  StopRef stop;  // a stop that came before the turn was sent; may be empty
};

// One turn on the session: "done" or the failure text, once the turn's end came.
asio::awaitable<Result<>> agent_turn(SessionRef session, AgentTurn turn);

// Ends the session's waiting turn, if any, with the outcome: its usage news once, and the forwarder
// detached. The program is told to stop the turn (Codex "turn/interrupt", the Agent Client Protocol
// "session/cancel"), and what it still spends on it is booked.
void finish_rpc_turn(AgentSession& session, std::optional<std::string> outcome);

// The end of a turn as the readers see it: the usage news once, then the outcome to the waiter.
void resolve_turn_waiter(AgentSession& session, std::optional<std::string> outcome);

// The session of that id on the connection, while it lives.
SessionRef session_of(AgentConnection& connection, std::string_view id);

// Forgets the pane's agent sessions of the kind ("codex" also "codex-key") and closes their doors; a
// turn still waiting in one ends with "Stopped".
void drop_agent_sessions(App& app, std::string_view pane, std::string_view kind);

// The agent path of a turn: the pane's session, the unseen messages, the turn, a stop that ends it.
asio::awaitable<Result<>> agent_engine_turn(std::shared_ptr<App> app, TurnRequest turn, StopRef stop);

// Gets the pane's engine ready for its first question; silent.
asio::awaitable<void> warm_engine(std::shared_ptr<App> app, std::string pane, Pick pick,
                                  std::optional<std::filesystem::path> folder);

// The `warm` command {pane, pick, folder}: the folder check, then warm_engine; null.
asio::awaitable<Result<json::value>> warm(Context& ctx);

// The readers of the two protocols, one message at a time.
// The news sink of the session's running turn; none between turns.
NewsFn news_of(AgentSession& s);

// A text member of the agents' messages, or the empty text when it is missing or not text.
std::string text_of(const json::value& v, std::string_view key);

// The Google agent's pictures that came into its brain folder since it began to make one, as picture
// news of its turn; called on each of its updates and when its turn ends.
void report_new_brain_pictures(AgentSession& s);

// The replay of one session: from begin_replay on, the agent's "user_message_chunk" and
// "agent_message_chunk" updates for that session id are kept ("user" or "assistant", the text as it
// came) until end_replay takes them out. Beginning again drops what an earlier one kept.
using ReplayEntry = std::pair<std::string, std::string>;
void begin_replay(AgentConnection& connection, std::string session_id);
std::vector<ReplayEntry> end_replay(AgentConnection& connection, std::string_view session_id);

void read_codex_message(AgentConnection& connection, const json::value& message);
void read_acp_message(AgentConnection& connection, const json::value& message);

}  // namespace corvella::engines
