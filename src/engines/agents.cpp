#include "engines/agents.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <cstring>

#include "api/addresses.h"
#include "engines/claude_chat.h"
#include "engines/claude_news.h"
#include "engines/off_workers.h"
#include "engines/prices.h"
#include "engines/usage_news.h"
#include "projects/projects.h"
#include "shell/commands.h"
#include "shell/folders.h"
#include "shell/app_state.h"
#include "shell/setup.h"
#include "tools/safe.h"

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
  std::string config = "model_provider = \"corvella-key\"\n\n[model_providers.corvella-key]\nname = \"OpenAI on your key\"\n"
                       "base_url = \"" + api::company_api_base("codex") + "/v1\"\nenv_key = \"OPENAI_API_KEY\"\n"
                       "wire_api = \"responses\"\n\n"
                       // The key is in the program's environment: neither its shell snapshots nor the
                       // commands it runs may copy it out.
                       "[features]\nshell_snapshot = false\n\n"
                       "[shell_environment_policy]\nexclude = [\"OPENAI_API_KEY\"]\n";
  if (auto written = tools::write_file_atomic(home / "config.toml", config); !written)
    return fail("ChatGPT's key folder could not be made: " + written.error().text);
  ::chmod((home / "config.toml").c_str(), 0600);
  return home;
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

namespace {

// A new session on the connection, with its own door.
asio::awaitable<Result<SessionRef>> agent_new_session(std::shared_ptr<App> app, ConnectionRef c, std::string pane,
                                                      std::string kind, std::optional<fs::path> folder) {
  auto session = std::make_shared<AgentSession>();
  session->kind = kind;
  session->pane = pane;
  session->connection = c;
  // A name of our own for each session, so that a server of the user's that calls itself "corvella" is
  // never taken for ours.
  session->server_name = "corvella-" + random_hex(6);
  fs::path cwd = folder ? *folder : chat_folder();
  if (app->tools) {
    session->door = hub::open_tool_door(*app->tools, pane, cwd, folder ? (kind == "gemini" ? "gemini" : "codex") : "draw");
    session->door_state = app->tools;
  }
  json::value params;
  if (is_codex(kind)) {
    json::object p{{"cwd", cwd.string()}, {"approvalPolicy", "never"}, {"sandbox", "read-only"}};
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
  auto asking = rpc_request(c, is_codex(kind) ? "thread/start" : "session/new", std::move(params));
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

// The pane's fitting session, or nothing.
SessionRef fitting_session(EngineState& e, const std::string& pane, const std::string& kind, const ConnectionRef& c,
                           const std::optional<std::string>& key) {
  std::lock_guard hold(e.sessions_lock);
  auto it = e.agent_sessions.find(std::pair{pane, kind});
  if (it == e.agent_sessions.end()) return nullptr;
  const SessionRef& s = it->second;
  if (s->connection->closed || (c && s->connection != c) || s->key != key) return nullptr;
  return s;
}

void file_session(EngineState& e, const SessionRef& session) {
  SessionRef old;
  {
    std::lock_guard hold(e.sessions_lock);
    auto& slot = e.agent_sessions[std::pair{session->pane, session->kind}];
    old = std::move(slot);
    slot = session;
  }
}

// The private app-server of "codex-key" for this key: the pane's own when it still runs on the key,
// else a new one, for which every pane's "codex-key" session is forgotten first.
asio::awaitable<Result<SessionRef>> codex_key_session(std::shared_ptr<App> app, std::string pane,
                                                      std::optional<fs::path> folder, SignIn sign_in) {
  EngineState& e = *app->engines;
  if (auto s = fitting_session(e, pane, "codex-key", nullptr, sign_in.key)) co_return s;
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
  auto opening = agent_new_session(app, *c, pane, "codex-key", folder);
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
  if (auto s = fitting_session(*app->engines, pane, kind, *c, std::nullopt)) co_return s;
  auto opening = agent_new_session(app, *c, pane, kind, folder);
  auto session = co_await std::move(opening);
  if (!session) co_return session;
  file_session(*app->engines, *session);
  co_return session;
}

void resolve_turn_waiter(AgentSession& s, std::optional<std::string> outcome) {
  std::optional<AgentSession::Turn> turn;
  {
    std::lock_guard hold(s.turn_lock);
    if (!s.turn) return;
    turn = std::move(s.turn);
    s.turn.reset();
  }
  if (turn->usage.in + turn->usage.out > 0 && turn->news) {
    TurnUsage usage = turn->usage;
    usage.usd = model_cost_usd(turn->model, usage);
    turn->news(usage_news(usage));
  }
  turn->waiter->set(outcome ? Result<>(fail(*outcome)) : Result<>());
}

void finish_rpc_turn(AgentSession& s, std::optional<std::string> outcome) {
  std::string turn_id;
  bool waiting = false;
  {
    std::lock_guard hold(s.turn_lock);
    waiting = s.turn.has_value();
    if (waiting) {
      turn_id = s.turn_id;
      // What the program still reports for this turn is booked without reaching the page.
      s.late_turn_id = turn_id;
    }
  }
  if (!waiting) return;
  resolve_turn_waiter(s, std::move(outcome));
  if (!s.connection) return;
  if (is_codex(s.kind)) {
    if (turn_id.empty()) return;  // told once the id comes (agent_turn)
    if (auto self = session_of(*s.connection, s.id)) {
      std::lock_guard hold(s.connection->sessions_lock);
      s.connection->lingering.insert_or_assign(s.id, std::move(self));
    }
    rpc_send(*s.connection, "turn/interrupt", json::object{{"threadId", s.id}, {"turnId", turn_id}});
  } else {
    rpc_notify(*s.connection, "session/cancel", json::value(json::object{{"sessionId", s.id}}));
  }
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

namespace {

std::string codex_effort(const std::optional<std::string>& level) {
  if (!level) return {};
  if (*level == "max" || *level == "ultra") return "xhigh";
  return *level;
}

asio::awaitable<void> prompt_and_end(SessionRef s, json::value params, std::string model) {
  auto asking = rpc_request(s->connection, "session/prompt", std::move(params));
  auto answer = co_await std::move(asking);
  TurnUsage usage;
  if (answer) {
    const json::value* meta = member(*answer, "_meta");
    const json::value* quota = meta ? member(*meta, "quota") : nullptr;
    const json::value* tokens = quota ? member(*quota, "token_count") : nullptr;
    if (tokens) {
      usage.in = count_of(member(*tokens, "input_tokens"));
      usage.out = count_of(member(*tokens, "output_tokens"));
    }
  }
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a type, not a coroutine
  std::function<void(const TurnUsage&)> late;
  {
    std::lock_guard hold(s->turn_lock);
    if (s->turn) {
      s->turn->usage.in += usage.in;
      s->turn->usage.out += usage.out;
    } else {
      late = s->late_booking;
    }
  }
  if (late && usage.in + usage.out > 0) {
    usage.usd = model_cost_usd(model, usage);
    late(usage);
  }
  if (!answer) {
    resolve_turn_waiter(*s, answer.error());
    co_return;
  }
  auto reason = text_member(*answer, "stopReason").value_or("end_turn");
  if (reason == "cancelled") resolve_turn_waiter(*s, stopped_text);
  else if (reason == "refusal") resolve_turn_waiter(*s, "Gemini refused to answer this.");
  else resolve_turn_waiter(*s, std::nullopt);
}

}  // namespace

asio::awaitable<Result<>> agent_turn(SessionRef s, AgentTurn t) {
  auto waiter = make_one_shot<Result<>>();
  OneShotRef<Result<>> replaced;
  {
    std::lock_guard hold(s->turn_lock);
    if (s->turn) replaced = s->turn->waiter;
    s->turn = AgentSession::Turn{std::move(t.news), waiter, {}, t.pick.model, t.left};
    s->turn_id.clear();
    s->late_turn_id.clear();
    ++s->thoughts;
    s->late_booking = std::move(t.late_booking);
  }
  if (replaced) replaced->set(fail(tool_closed_text));
  if (t.stop && t.stop->signalled()) {
    resolve_turn_waiter(*s, stopped_text);
  } else if (s->connection->closed) {
    resolve_turn_waiter(*s, tool_closed_text);
  } else if (is_codex(s->kind)) {
    json::array input{json::object{{"type", "text"}, {"text", t.message.text}, {"text_elements", json::array{}}}};
    for (const auto& picture : t.message.pictures) input.push_back(json::object{{"type", "localImage"}, {"path", picture.path}});
    json::object params{{"threadId", s->id}, {"input", std::move(input)}, {"model", t.pick.model}};
    if (auto effort = codex_effort(t.pick.level); !effort.empty()) params["effort"] = effort;
    auto asking = rpc_request(s->connection, "turn/start", std::move(params));
    auto answer = co_await std::move(asking);
    if (!answer) {
      resolve_turn_waiter(*s, answer.error());
    } else if (const json::value* turn = member(*answer, "turn")) {
      std::string id(text_member(*turn, "id").value_or(""));
      bool ended_unsent = false;
      {
        std::lock_guard hold(s->turn_lock);
        if (s->turn && s->turn->waiter == waiter) {
          if (s->turn_id.empty()) s->turn_id = id;
        } else if (waiter->ready() && !id.empty() && s->late_turn_id.empty()) {
          // Ended (stopped) before its id was known: the program is told now.
          s->late_turn_id = id;
          ended_unsent = true;
        }
      }
      if (ended_unsent) {
        {
          std::lock_guard hold(s->connection->sessions_lock);
          s->connection->lingering.insert_or_assign(s->id, s);
        }
        rpc_send(*s->connection, "turn/interrupt", json::object{{"threadId", s->id}, {"turnId", id}});
      }
    }
  } else {
    if (!t.pick.model.empty() && t.pick.model != s->model) {
      auto setting = rpc_request(s->connection, "session/set_model", json::object{{"sessionId", s->id}, {"modelId", t.pick.model}});
      auto set = co_await std::move(setting);
      if (set) s->model = t.pick.model;
    }
    json::array prompt{json::object{{"type", "text"}, {"text", t.message.text}}};
    for (const auto& picture : t.message.pictures) {
      auto data = picture_base64(picture.path);
      if (!data) {
        resolve_turn_waiter(*s, data.error());
        break;
      }
      prompt.push_back(json::object{{"type", "image"}, {"mimeType", picture.type}, {"data", std::move(*data)}});
    }
    if (!waiter->ready()) {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, prompt_and_end(s, json::object{{"sessionId", s->id}, {"prompt", std::move(prompt)}}, t.pick.model),
                     asio::detached);
    }
  }
  auto waiting = OneShot<Result<>>::wait(waiter);
  auto outcome = co_await std::move(waiting);
  if (!outcome) co_return fail(tool_closed_text);
  co_return *outcome;
}

namespace {

AgentTurn turn_of(App& app, TurnRequest& turn, const AgentSession& s) {
  TurnMessage message = unseen_message(turn.messages, s.seen);
  message.text = projects::changed_notes_prompt(turn.pane, std::move(message.text));
  AgentTurn t{turn.pick, std::move(message), turn.news, std::nullopt, {}};
  if (turn.sign_in) t.left = turn.sign_in->left;
  std::string way = turn.sign_in ? std::string(paid_on_key) : std::string("plan");
  t.late_booking = [store = app.store, way, pick = turn.pick](const TurnUsage& usage) {
    if (store) book_usage_item(*store, way, pick, usage_news(usage));
  };
  return t;
}

// A stop ends the session's turn at once, for as long as this lives.
class StopEndsTurn {
 public:
  StopEndsTurn(StopRef stop, const SessionRef& s) : stop_(std::move(stop)) {
    std::weak_ptr<AgentSession> weak = s;
    id_ = stop_->on_stop([weak] {
      if (auto session = weak.lock()) finish_rpc_turn(*session, stopped_text);
    });
  }
  ~StopEndsTurn() { stop_->forget(id_); }
  StopEndsTurn(const StopEndsTurn&) = delete;
  StopEndsTurn& operator=(const StopEndsTurn&) = delete;

 private:
  StopRef stop_;
  std::uint64_t id_ = 0;
};

}  // namespace

asio::awaitable<Result<>> agent_engine_turn(std::shared_ptr<App> app, TurnRequest turn, StopRef stop) {
  auto starting = start_agent_session(app, turn.pane, turn.pick.kind, turn.folder, turn.sign_in);
  auto session = co_await std::move(starting);
  if (!session) co_return fail(session.error());
  SessionRef s = *session;
  if (stop->signalled()) co_return fail(stopped_text);
  std::size_t n = turn.messages.size();
  AgentTurn t = turn_of(*app, turn, *s);
  t.stop = stop;
  StopEndsTurn listening(stop, s);
  auto running = agent_turn(s, std::move(t));
  auto outcome = co_await std::move(running);
  if (outcome) s->seen = n + 1;
  co_return outcome;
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

}  // namespace corvella::engines
