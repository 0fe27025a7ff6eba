#include "engines/agents.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>

#include "api/addresses.h"
#include "api/sign_in.h"
#include "core/app_state.h"
#include "core/commands.h"
#include "core/off_workers.h"
#include "engines/claude_chat.h"
#include "projects/folders.h"
#include "projects/projects.h"
#include "store/store.h"
#include "tools/tool_state.h"
#include "util/safe.h"

namespace corvella::engines {

namespace fs = std::filesystem;

namespace {

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("the system's random source failed");
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Every session's waiting turn ends when the program's output ended.
void end_every_turn(AgentConnection& c) {
  std::vector<SessionRef> sessions;
  std::map<std::string, SessionRef, std::less<>> lingering;
  {
    std::lock_guard hold(c.sessions_lock);
    for (auto& [id, weak] : c.sessions)
      if (auto s = weak.lock()) sessions.push_back(std::move(s));
    lingering.swap(c.lingering);
  }
  for (auto& s : sessions) resolve_turn_waiter(*s, tool_closed_text);
}

bool is_codex(std::string_view kind) { return kind != "gemini"; }

// The private home of the app-server that runs on the user's key: a provider that reads the key from
// the program's environment, so that no login of the key is ever saved.
Result<fs::path> codex_key_home() {
  fs::path home = data_folder() / "codex-key";
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) return fail("ChatGPT's key folder could not be made: " + ec.message());
  if (::chmod(home.c_str(), 0700) != 0) return fail("ChatGPT's key folder could not be made: " + std::string(std::strerror(errno)));
  // This server only answers on the key: no update check, plugin sync or analytics of its own.
  std::string config = "model_provider = \"corvella-key\"\ncheck_for_update_on_startup = false\n\n"
                       "[model_providers.corvella-key]\nname = \"OpenAI on your key\"\n"
                       "base_url = \"" + api::company_api_base("codex") + "/v1\"\nenv_key = \"OPENAI_API_KEY\"\n"
                       "wire_api = \"responses\"\n\n"
                       // The key is in the program's environment: neither its shell snapshots nor the
                       // commands it runs may copy it out.
                       "[features]\nshell_snapshot = false\nplugins = false\n\n[analytics]\nenabled = false\n\n"
                       "[shell_environment_policy]\nexclude = [\"OPENAI_API_KEY\"]\n";
  if (auto written = tools::write_file_atomic(home / "config.toml", config); !written)
    return fail("ChatGPT's key folder could not be made: " + written.error().text);
  ::chmod((home / "config.toml").c_str(), 0600);
  return home;
}

// The Google agent's safety settings: a policy that turns its own file and command tools off, so that its
// work in the folder goes through our tools, each change asked on its card, as its instructions say.
// Given with --policy, it outranks what the user's settings or a folder's allow; a system settings file
// would not do, since the agent reads one only from folders that no user but root can write. The agent
// leaves out of its tool list every tool whose name a plain deny rule names, ours of the same name
// included, so its own read_file and write_file are refused by their "file_path" argument, which ours
// do not have, and stay listed.
constexpr const char* gemini_safety_policy =
    "# Written by Corvella for its Gemini chats: the agent's own file and command tools are off.\n"
    "[[rule]]\n"
    "toolName = [\"run_shell_command\", \"replace\", \"read_many_files\", \"list_directory\", \"glob\", "
    "\"grep_search\"]\n"
    "decision = \"deny\"\n"
    "priority = 999\n"
    "[[rule]]\n"
    "toolName = [\"read_file\", \"write_file\"]\n"
    "argsPattern = '\"file_path\":'\n"
    "decision = \"deny\"\n"
    "priority = 999\n";

// Writes the safety settings into the data folder; their path.
Result<fs::path> save_gemini_safety_settings() {
  static std::mutex writing;  // the safe write's temporary name is one per target
  fs::path file = data_folder() / "gemini-safety.toml";
  std::lock_guard hold(writing);
  if (auto written = tools::write_file_atomic(file, gemini_safety_policy); !written)
    return fail("Gemini's safety settings could not be saved, so it was not started: " + written.error().text);
  return file;
}

}  // namespace

AgentSession::~AgentSession() {
  if (!door) return;
  if (auto state = door_state.lock()) hub::close_tool_door(*state, *door);
}

Result<ConnectionRef> start_agent_cli(App& app, std::string_view kind, const std::optional<fs::path>& home,
                                      const std::optional<std::string>& key) {
  bool codex = is_codex(kind);
  auto program = find_cli_program(codex ? "codex" : "gemini");
  if (!program) {
    return fail(codex ? "Codex is not installed on this computer. Install it, then try again."
                      : "The Google tool (agy) is not installed on this computer. Install it, then try again.");
  }
  ChildCommand command;
  command.program = *program;
  command.args = codex ? std::vector<std::string>{"app-server"} : std::vector<std::string>{"--acp"};
  if (!codex) {
    auto safety = save_gemini_safety_settings();
    if (!safety) return fail(safety.error());
    command.args.insert(command.args.end(), {"--policy", safety->string()});
  }
  command.folder = chat_folder();
  command.env = child_environment();
  remove_env(command.env, "CORVELLA_DOOR");
  if (home) set_env(command.env, "CODEX_HOME", home->string());
  if (key) set_env(command.env, "OPENAI_API_KEY", *key);
  auto child = ChildProcess::start(app.runtime->io(), command);
  if (!child) return fail(child.error());
  auto c = std::make_shared<AgentConnection>();
  c->kind = home ? "codex-key" : std::string(kind);
  c->child = *child;
  c->on_message = codex ? read_codex_message : read_acp_message;
  c->on_close = end_every_turn;
  read_rpc_output(c);
  return c;
}

Result<ConnectionRef> agent_connection(App& app, std::string_view kind) {
  EngineState& e = *app.engines;
  std::lock_guard hold(e.connections_lock);
  if (auto it = e.agent_connections.find(kind); it != e.agent_connections.end() && !it->second->closed) return it->second;
  std::vector<SessionRef> forgotten;  // they lived on the closed program; their doors close as they go
  {
    std::lock_guard sessions(e.sessions_lock);
    for (auto it = e.agent_sessions.begin(); it != e.agent_sessions.end();) {
      if (it->first.second == kind) {
        forgotten.push_back(std::move(it->second));
        it = e.agent_sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  auto started = start_agent_cli(app, kind, std::nullopt);
  if (!started) return started;
  e.agent_connections.insert_or_assign(std::string(kind), *started);
  return started;
}

asio::awaitable<Result<ConnectionRef>> shelf_agent_connection(std::shared_ptr<App> app, std::string kind) {
  auto starting = off_the_workers(app->runtime, [&] { return agent_connection(*app, kind); });
  auto c = co_await std::move(starting);
  if (!c) co_return c;
  auto initializing = agent_initialize(*c);
  auto done = co_await std::move(initializing);
  if (!done) co_return fail(done.error());
  co_return c;
}

asio::awaitable<Result<SessionRef>> agent_new_session(std::shared_ptr<App> app, ConnectionRef c, std::string pane,
                                                      std::string kind, std::optional<fs::path> folder, bool with_door,
                                                      std::optional<std::string> resume_thread,
                                                      std::optional<SessionBrief> brief) {
  auto session = std::make_shared<AgentSession>();
  session->kind = kind;
  session->pane = pane;
  session->connection = c;
  session->folder = folder;
  if (brief) {
    session->instructions = std::move(brief->instructions);
    session->notes = std::move(brief->notes);
  }
  // A name of our own for each session, so that a server of the user's that calls itself "corvella" is
  // never taken for ours.
  session->server_name = "corvella-" + random_hex(6);
  fs::path cwd = folder ? *folder : chat_folder();
  if (app->tools && with_door) {
    session->door = hub::open_tool_door(*app->tools, pane, cwd, folder ? (kind == "gemini" ? "gemini" : "codex") : "draw");
    session->door_state = app->tools;
  }
  json::value params;
  if (is_codex(kind)) {
    json::object p;
    if (resume_thread) p["threadId"] = *resume_thread;
    // A resumed thread keeps its own folder unless the turn has one.
    if (!resume_thread || folder) p["cwd"] = cwd.string();
    p["approvalPolicy"] = "never";
    p["sandbox"] = "read-only";
    // Its turns are read from the thread's file when they are wanted, never with the resume.
    if (resume_thread) p["excludeTurns"] = true;
    // Beside Codex's own instructions, which keep its way of working.
    if (!session->instructions.empty()) {
      p["developerInstructions"] = session->instructions;
      session->briefed = true;
    }
    if (session->door) {
      p["config"] = json::object{{"mcp_servers", json::object{{session->server_name,
                                                               json::object{{"url", *session->door},
                                                                            {"default_tools_approval_mode", "approve"}}}}}};
    }
    params = std::move(p);
  } else {
    json::array servers;
    if (session->door)
      servers.push_back(json::object{{"type", "http"}, {"name", session->server_name}, {"url", *session->door}, {"headers", json::array{}}});
    params = json::object{{"cwd", cwd.string()}, {"mcpServers", std::move(servers)}};
  }
  auto asking = rpc_request(c, !is_codex(kind) ? "session/new" : resume_thread ? "thread/resume" : "thread/start", std::move(params));
  auto answer = co_await std::move(asking);
  if (!answer) co_return fail(answer.error());  // the session goes, and its door with it
  std::optional<std::string_view> id;
  if (is_codex(kind)) {
    const json::value* thread = member(*answer, "thread");
    if (thread) id = text_member(*thread, "id");
  } else {
    id = text_member(*answer, "sessionId");
    const json::value* models = member(*answer, "models");
    const json::value* available = models ? member(*models, "availableModels") : nullptr;
    session->models = available ? *available : json::value(nullptr);
    if (models)
      if (auto current = text_member(*models, "currentModelId")) session->model = *current;
  }
  if (!id || id->empty()) co_return fail("The tool gave no session");
  session->id = *id;
  {
    std::lock_guard hold(c->sessions_lock);
    c->sessions.insert_or_assign(session->id, session);
  }
  co_return session;
}

namespace {

// The pane's fitting session, or nothing. One that works in another folder does not fit: its door, its
// working folder and what it was told belong to that folder.
SessionRef fitting_session(EngineState& e, const std::string& pane, const std::string& kind, const ConnectionRef& c,
                           const std::optional<std::string>& key, const std::optional<fs::path>& folder) {
  std::lock_guard hold(e.sessions_lock);
  auto it = e.agent_sessions.find(std::pair{pane, kind});
  if (it == e.agent_sessions.end()) return nullptr;
  const SessionRef& s = it->second;
  if (s->connection->closed || (c && s->connection != c) || s->key != key || s->folder != folder) return nullptr;
  return s;
}

// The brief of a chat's new session. It reads the rules, the folder's commands and the projects, so it
// is made on the pool for blocking work.
asio::awaitable<SessionBrief> brief_for(std::shared_ptr<App> app, std::string pane, std::optional<fs::path> folder) {
  auto briefing = off_the_workers(app->runtime, [&] {
    SessionBrief brief{chat_system_prompt(*app, pane, folder), projects::project_notes_prompt(pane)};
    brief.instructions += brief.notes;
    return brief;
  });
  co_return co_await std::move(briefing);
}

bool answering(AgentSession& s) {
  std::lock_guard hold(s.turn_lock);
  return s.turn.has_value();
}

// A warm start that opens its session after the first question has opened its own must not put an idle
// session in place of the answering one: the words steered into the answer, and the next question's
// thread, are looked up here.
void file_session(EngineState& e, const SessionRef& session) {
  SessionRef old;
  {
    std::lock_guard hold(e.sessions_lock);
    auto& slot = e.agent_sessions[std::pair{session->pane, session->kind}];
    if (slot && slot != session && !slot->connection->closed && answering(*slot)) return;
    old = std::move(slot);
    slot = session;
  }
}

// The private app-server of "codex-key" for this key: the pane's own when it still runs on the key,
// else a new one, for which every pane's "codex-key" session is forgotten first.
asio::awaitable<Result<SessionRef>> codex_key_session(std::shared_ptr<App> app, std::string pane,
                                                      std::optional<fs::path> folder, SignIn sign_in) {
  EngineState& e = *app->engines;
  if (auto s = fitting_session(e, pane, "codex-key", nullptr, sign_in.key, folder)) co_return s;
  auto starting = off_the_workers(app->runtime, [&]() -> Result<ConnectionRef> {
    std::vector<SessionRef> forgotten;
    {
      std::lock_guard hold(e.sessions_lock);
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      std::erase_if(e.agent_sessions, [&](auto& entry) {
        if (entry.first.second != "codex-key") return false;
        forgotten.push_back(std::move(entry.second));
        return true;
      });
    }
    auto home = codex_key_home();
    if (!home) return fail(home.error());
    return start_agent_cli(*app, "codex", *home, sign_in.key);
  });
  auto c = co_await std::move(starting);
  if (!c) co_return fail(c.error());
  auto initializing = agent_initialize(*c);
  auto ready = co_await std::move(initializing);
  if (!ready) co_return fail("ChatGPT could not start with the key");
  auto briefing = brief_for(app, pane, folder);
  auto brief = co_await std::move(briefing);
  auto opening = agent_new_session(app, *c, pane, "codex-key", folder, true, std::nullopt, std::move(brief));
  auto session = co_await std::move(opening);
  if (!session) co_return fail("ChatGPT could not start with the key");
  (*session)->key = sign_in.key;
  file_session(e, *session);
  co_return session;
}

}  // namespace

asio::awaitable<Result<SessionRef>> start_agent_session(std::shared_ptr<App> app, std::string pane, std::string kind,
                                                        std::optional<fs::path> folder, std::optional<SignIn> sign_in) {
  if (kind == "codex" && sign_in) {
    auto keyed = codex_key_session(app, std::move(pane), std::move(folder), std::move(*sign_in));
    co_return co_await std::move(keyed);
  }
  auto connecting = shelf_agent_connection(app, kind);
  auto c = co_await std::move(connecting);
  if (!c) co_return fail(c.error());
  if (auto s = fitting_session(*app->engines, pane, kind, *c, std::nullopt, folder)) co_return s;
  auto briefing = brief_for(app, pane, folder);
  auto brief = co_await std::move(briefing);
  auto opening = agent_new_session(app, *c, pane, kind, folder, true, std::nullopt, std::move(brief));
  auto session = co_await std::move(opening);
  if (!session) co_return session;
  file_session(*app->engines, *session);
  co_return session;
}

asio::awaitable<Result<SessionRef>> resume_agent_session(std::shared_ptr<App> app, std::string pane,
                                                         std::optional<fs::path> folder, std::string thread) {
  auto connecting = shelf_agent_connection(app, "codex");
  auto c = co_await std::move(connecting);
  if (!c) co_return fail(c.error());
  auto opening = agent_new_session(app, *c, std::move(pane), "codex", std::move(folder), true, std::move(thread));
  co_return co_await std::move(opening);
}

SessionRef session_of(AgentConnection& c, std::string_view id) {
  std::lock_guard hold(c.sessions_lock);
  auto it = c.sessions.find(id);
  return it == c.sessions.end() ? nullptr : it->second.lock();
}

void drop_agent_sessions(App& app, std::string_view pane, std::string_view kind) {
  if (!app.engines) return;
  std::vector<SessionRef> dropped;
  {
    std::lock_guard hold(app.engines->sessions_lock);
    std::erase_if(app.engines->agent_sessions, [&](auto& entry) {
      const auto& [p, k] = entry.first;
      if (p != pane || !(k == kind || (kind == "codex" && k == "codex-key"))) return false;
      dropped.push_back(std::move(entry.second));
      return true;
    });
  }
  for (auto& s : dropped) {
    finish_rpc_turn(*s, stopped_text);
    // Its door closes now, even while a reader still holds the session for a moment.
    if (auto state = s->door_state.lock(); state && s->door) hub::close_tool_door(*state, *s->door);
  }
}

asio::awaitable<void> warm_engine(std::shared_ptr<App> app, std::string pane, Pick pick, std::optional<fs::path> folder) {
  {
    std::lock_guard hold(app->engines->turns_lock);
    if (app->engines->running_turns.contains(pane)) co_return;
  }
  try {
    if (pick.kind == "claude") {
      auto signing_in = off_the_workers(app->runtime, [&] { return claude_sign_in(*app->store, false); });
      auto sign_in = co_await std::move(signing_in);
      if (!sign_in) co_return;
      auto starting = claude_chat_turn(app, pane, pick, folder, *sign_in, std::nullopt, true);
      co_await std::move(starting);
    } else if (pick.kind == "codex" || pick.kind == "gemini") {
      auto starting = start_agent_session(app, pane, pick.kind, folder, std::nullopt);
      co_await std::move(starting);
    }
  } catch (const std::exception&) {
    // Warming is silent: the first question meets the same fault and reports it.
  }
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> warm(Context& ctx) {
  auto app = ctx.state<App>();
  std::string pane = ctx.text("pane");
  Pick pick = ctx.pick();
  std::optional<std::string> asked = ctx.optional_text("folder");
  auto checking = off_the_workers(app->runtime, [&] { return check_picked_folder(*app, asked); });
  auto folder = co_await std::move(checking);
  if (!folder) co_return fail(folder.error());
  auto warming = warm_engine(app, std::move(pane), std::move(pick), *folder);
  co_await std::move(warming);
  co_return json::value(nullptr);
}

NewsFn news_of(AgentSession& s) {
  std::lock_guard hold(s.turn_lock);
  return s.turn ? s.turn->news : NewsFn{};
}

std::string text_of(const json::value& v, std::string_view key) { return std::string(text_member(v, key).value_or("")); }

}  // namespace corvella::engines
