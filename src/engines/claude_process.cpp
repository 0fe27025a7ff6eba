#include "engines/claude_process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/off_workers.h"
#include "core/prices.h"
#include "core/turn.h"
#include "core/usage_news.h"
#include "engines/claude_news.h"
#include "store/store.h"
#include "tools/pictures.h"
#include "tools/work.h"

namespace corvella::engines {

namespace fs = std::filesystem;

namespace {

constexpr const char* closed_text = "Claude closed. Try again.";
constexpr const char* startup_id = "corvella-initialize";

// Turned off for the rest of the run once a Claude Code refuses the option.
std::atomic<bool> thinking_display{true};

// What every Claude Code chat is told besides its own system prompt.
constexpr const char* own_lines =
    "\n\nPictures the user attaches come with the message, and you see them. For a job of several steps, "
    "keep a short checklist of the steps and mark each one as you finish it.";

const char* tool_server_config = R"({"mcpServers":{"corvella":{"type":"http","url":"${CORVELLA_DOOR}"}}})";

// The usage object of a stream line as a tally: all input (cached and cache writes included) and output.
TurnUsage tally_of(const json::value* usage) {
  TurnUsage t;
  if (!usage) return t;
  std::uint64_t cached = count_of(member(*usage, "cache_read_input_tokens"));
  t.in = count_of(member(*usage, "input_tokens")) + cached + count_of(member(*usage, "cache_creation_input_tokens"));
  t.cached = cached;
  t.out = count_of(member(*usage, "output_tokens"));
  return t;
}

NewsFn turn_news(ClaudeProcess& p) {
  std::lock_guard hold(p.turn_lock);
  return p.turn ? p.turn->news : NewsFn{};
}

double left_of(ClaudeProcess& p, bool* on_key) {
  std::lock_guard hold(p.spend_lock);
  *on_key = p.sign_in.has_value();
  return p.sign_in ? p.sign_in->left - p.spent : 0;
}

// The stream events of the API call in progress: text and thinking as they come, the output count, and
// the dollars of each finished call against what a key may still spend.
void read_stream_event(ClaudeProcess& p, const json::value& event) {
  auto type = text_member(event, "type");
  if (!type) return;
  NewsFn news = turn_news(p);
  if (*type == "message_start") {
    std::lock_guard hold(p.turn_lock);
    if (!p.turn) return;
    const json::value* message = member(event, "message");
    TurnUsage call = tally_of(message ? member(*message, "usage") : nullptr);
    p.turn->usage.in += call.in;
    p.turn->usage.cached += call.cached;
    p.turn->call_out = 0;
    ++p.turn->calls;
    return;
  }
  if (*type == "content_block_delta") {
    const json::value* delta = member(event, "delta");
    if (!delta) return;
    auto kind = text_member(*delta, "type");
    if (kind == "text_delta") {
      if (auto text = text_member(*delta, "text"); text && !text->empty())
        send(news, json::object{{"text", std::string(*text)}});
    } else if (kind == "thinking_delta") {
      std::string id;
      {
        std::lock_guard hold(p.turn_lock);
        if (p.turn) id = "think-" + std::to_string(p.turn->calls) + "-" + std::to_string(count_of(member(event, "index")));
      }
      if (auto text = text_member(*delta, "thinking"); text && !text->empty() && !id.empty())
        send(news, json::object{{"step", json::object{{"id", id}, {"kind", "think"}, {"more", std::string(*text)}}}});
    }
    return;
  }
  if (*type == "message_delta") {
    const json::value* usage = member(event, "usage");
    std::uint64_t total = 0;
    bool over = false;
    {
      std::lock_guard hold(p.turn_lock);
      if (!p.turn) return;
      // The delta's count is the whole output of this call so far.
      p.turn->call_out = count_of(usage ? member(*usage, "output_tokens") : nullptr);
      total = p.turn->usage.out + p.turn->call_out;
      bool on_key = false;
      double left = left_of(p, &on_key);
      if (on_key) {
        TurnUsage so_far = p.turn->usage;
        so_far.out = total;
        over = model_cost_usd(p.pick.model, so_far).value_or(0) >= left;
      }
    }
    send(news, json::object{{"tokens", total}});
    if (over) {
      // The key's dollars for the month are spent: the turn ends here.
      finish_turn(p, key_limit_text);
      stop_claude_process(p);
    }
    return;
  }
  if (*type == "message_stop") {
    std::lock_guard hold(p.turn_lock);
    if (!p.turn) return;
    p.turn->usage.out += p.turn->call_out;
    p.turn->call_out = 0;
  }
}

const json::array* line_blocks(const json::value& line) {
  const json::value* message = member(line, "message");
  const json::value* content = message ? member(*message, "content") : nullptr;
  return content ? content->if_array() : nullptr;
}

// The work steps of an assistant line's own tool calls (web searches have their own news). A call of our
// own tool server gets none here, since the tool names its work itself as it does it; it is remembered
// so that a failure, which the tool may not get to tell, still has its line.
void tool_steps(ClaudeProcess& p, const json::value& line, const NewsFn& news) {
  const json::array* blocks = line_blocks(line);
  if (!blocks) return;
  for (const auto& block : *blocks) {
    if (text_member(block, "type") != "tool_use" || text_member(block, "name") == "WebSearch") continue;
    const json::value* id = member(block, "id");
    std::string_view name = text_member(block, "name").value_or("");
    if (name.starts_with(team::own_tool_prefix)) {
      const json::value* input = member(block, "input");
      std::string doing = team::own_call_doing(name.substr(team::own_tool_prefix.size()),
                                               input ? *input : json::value(nullptr));
      std::lock_guard hold(p.turn_lock);
      if (p.turn && id && id->is_string())
        p.turn->own_calls.insert_or_assign(std::string(id->get_string()), doing);
      continue;
    }
    send(news, json::object{{"step", json::object{{"id", id ? *id : json::value(nullptr)},
                                                  {"kind", "tool"},
                                                  {"text", std::string(name)}}}});
  }
}

// The chat's line for each of our own calls that a user line's results say failed.
void failed_own_calls(ClaudeProcess& p, const json::value& line, const NewsFn& news) {
  const json::array* blocks = line_blocks(line);
  if (!blocks) return;
  for (const auto& block : *blocks) {
    auto id = text_member(block, "tool_use_id");
    if (text_member(block, "type") != "tool_result" || !id) continue;
    std::optional<std::string> doing;
    {
      std::lock_guard hold(p.turn_lock);
      if (!p.turn) return;
      auto it = p.turn->own_calls.find(*id);
      if (it == p.turn->own_calls.end()) continue;
      doing = std::move(it->second);
      p.turn->own_calls.erase(it);
    }
    auto result = team::tool_result_step(block);
    const json::value& row = result->at("tool");
    if (text_member(row, "state") != "failed") continue;
    send(news,
         json::value(team::failed_call_step(json::value(*id), *doing, text_member(row, "out").value_or(""))));
  }
}

void read_result(ClaudeProcess& p, const json::value& line) {
  TurnUsage usage = tally_of(member(line, "usage"));
  usage.usd = model_cost_usd(p.pick.model, usage);
  {
    std::lock_guard hold(p.turn_lock);
    if (p.turn) p.turn->usage = usage;
  }
  if (usage.usd) {
    std::lock_guard hold(p.spend_lock);
    p.spent += *usage.usd;
  }
  bool ok = text_member(line, "subtype") == "success" && !bool_member(line, "is_error").value_or(false);
  if (ok) {
    finish_turn(p, std::nullopt);
    return;
  }
  std::string text(text_member(line, "result").value_or(""));
  if (text.empty()) {
    if (const json::value* errors = member(line, "errors"); errors && errors->is_array()) {
      for (const auto& e : errors->get_array())
        if (e.is_string()) text += (text.empty() ? "" : "; ") + std::string(e.get_string());
    }
  }
  if (text.empty()) text = "Claude stopped (" + std::string(text_member(line, "subtype").value_or("no reason")) + ")";
  finish_turn(p, text);
}

// Claude Code asks again by itself, for minutes, when the company refuses the key or the sign-in, which
// no second try mends: the turn ends at the first refusal instead. The status stays in the text, so
// that a turn on a key tells the user that the key was not accepted.
void read_retry(ClaudeProcess& p, const json::value& line) {
  std::uint64_t status = count_of(member(line, "error_status"));
  if ((status != 401 && status != 403) || !claude_process_running(p)) return;
  std::string why(text_member(line, "error").value_or("authentication_failed"));
  finish_turn(p,
              "Claude did not accept the sign-in on this computer. Open Claude Code in a terminal, sign "
              "in again with /login, then send again. (Claude said: " +
                  std::to_string(status) + " " + why + ")");
  stop_claude_process(p);
}

// Tells the pane why the tool ended, once its child has exited, unless nobody keeps the process by then.
asio::awaitable<void> report_exit(std::weak_ptr<ClaudeProcess> weak, std::shared_ptr<ChildProcess> child) {
  auto waiting = child->wait_exit();
  int code = co_await std::move(waiting);
  auto p = weak.lock();
  if (!p) co_return;
  p->first_line->set(true);
  std::string tail = child->error_tail();
  on_claude_stderr(*p, tail.empty() ? "The tool closed (code " + std::to_string(code) + ")" : tail);
}

std::string silent_start_text(std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return "Claude Code started but said nothing for " + std::to_string(seconds) +
         (seconds == 1 ? " second" : " seconds") +
         ", so Corvella stopped it. Run claude in a terminal to see what holds it up, then try again.";
}

// Ends a process that gives no first line within the start's limit, with its turn and its waiting
// requests.
asio::awaitable<void> watch_start(std::weak_ptr<ClaudeProcess> weak, OneShotRef<bool> first_line,
                                  std::chrono::milliseconds limit) {
  auto waiting = OneShot<bool>::wait(first_line, limit);
  if (co_await std::move(waiting)) co_return;
  auto p = weak.lock();
  if (!p) co_return;
  on_claude_stderr(*p, silent_start_text(limit));
  if (p->child) p->child->kill_tree();
}

}  // namespace

ClaudeLimits& claude_limits() {
  static ClaudeLimits limits;
  return limits;
}

bool thinking_display_on() { return thinking_display.load(); }

std::optional<fs::path> find_cli_program(std::string_view kind) {
  std::string name = kind == "gemini" ? "agy" : std::string(kind);
  std::vector<fs::path> places;
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    fs::path h(home);
    if (kind == "claude") places = {h / ".local/bin/claude", h / ".claude/local/claude", h / ".npm-global/bin/claude"};
    else places = {h / ".local/bin" / name, h / ".npm-global/bin" / name};
  }
  return find_program(name, places);
}

Result<ClaudeRef> start_claude_code(Runtime& runtime, const ClaudeStart& s) {
  asio::io_context& io = runtime.io();
  auto program = find_cli_program("claude");
  if (!program) return fail("Claude Code is not installed on this computer. Install it, then try again.");
  ChildCommand command;
  command.program = *program;
  command.args = {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                  "--include-partial-messages", "--model", s.pick.model};
  if (s.pick.level) {
    command.args.push_back("--effort");
    command.args.push_back(*s.pick.level == "ultra" ? "max" : *s.pick.level);
  }
  command.args.push_back("--system-prompt");
  command.args.push_back(s.system_prompt + own_lines);
  if (thinking_display_on()) {
    command.args.push_back("--thinking-display");
    command.args.push_back("summarized");
  }
  std::vector<std::string> allowed;
  command.args.push_back("--tools");
  command.args.push_back(s.web_search ? "WebSearch" : "");
  if (s.web_search) allowed.push_back("WebSearch");
  if (s.door && s.web_search) allowed.push_back("mcp__corvella");
  if (s.door) {
    command.args.insert(command.args.end(), {"--mcp-config", tool_server_config, "--strict-mcp-config"});
  }
  if (!allowed.empty()) {
    std::string list;
    for (const auto& a : allowed) list += (list.empty() ? "" : ",") + a;
    command.args.push_back("--allowedTools");
    command.args.push_back(list);
  }
  // Corvella keeps its own chats: Claude Code writes a transcript only of a session that goes on in
  // another app, which --resume names.
  if (s.resume) {
    command.args.push_back("--resume");
    command.args.push_back(*s.resume);
  } else {
    command.args.emplace_back("--no-session-persistence");
  }
  if (s.folder) {
    command.folder = *s.folder;
  } else {
    auto own = private_chat_folder();
    if (!own) return fail(own.error());
    command.folder = *own;
  }
  // An argument ends at a zero byte: the instructions after one would be lost without a word.
  for (const auto& arg : command.args)
    if (arg.find('\0') != std::string::npos)
      return fail("Claude Code could not start: its instructions hold a zero byte. Take it out of the rules, "
                  "notes, skills or tool servers it came from.");
  command.env = child_environment();
  if (s.sign_in) set_env(command.env, "ANTHROPIC_API_KEY", s.sign_in->key);
  else remove_env(command.env, "ANTHROPIC_API_KEY");
  if (s.door) set_env(command.env, "CORVELLA_DOOR", *s.door);
  else remove_env(command.env, "CORVELLA_DOOR");

  auto child = ChildProcess::start(io, command);
  if (!child) return fail(child.error());
  auto process = std::make_shared<ClaudeProcess>();
  process->child = *child;
  process->runtime = &runtime;
  process->pick = s.pick;
  process->sign_in = s.sign_in;
  std::weak_ptr<ClaudeProcess> weak = process;
  process->child->read_lines(
      [weak](std::string_view text) {
        auto p = weak.lock();
        if (!p) return;
        p->first_line->set(true);
        auto line = parse_json(text);
        if (line && line->is_object()) read_claude_line(*p, *line);
      },
      // The child keeps this callback, so it holds the child only weakly: a process nobody keeps is
      // destroyed, which ends its tree.
      [weak, &io, weak_child = std::weak_ptr<ChildProcess>(*child)] {
        auto child = weak_child.lock();
        if (!child) return;
        asio::co_spawn(io, report_exit(weak, std::move(child)), asio::detached);
      });
  process->startup = claude_control_request(*process, startup_id, "initialize");
  asio::co_spawn(io, watch_start(weak, process->first_line, claude_limits().start), asio::detached);
  return process;
}

bool claude_process_running(ClaudeProcess& process) {
  std::lock_guard hold(process.turn_lock);
  return process.turn.has_value();
}

bool warm_process_fits(ClaudeProcess& process, const std::optional<SignIn>& sign_in) {
  std::lock_guard hold(process.spend_lock);
  if (!process.sign_in || !sign_in) return !process.sign_in && !sign_in;
  if (process.sign_in->key != sign_in->key) return false;
  double left = process.sign_in->left - process.spent;
  if (!(left > sign_in->left - 0.01 && left < 2 * sign_in->left + 1)) return false;
  // Another pane may have spent from the month meanwhile: the process may go on only with what is left.
  if (left > sign_in->left) process.sign_in->left = process.spent + sign_in->left;
  return true;
}

void finish_turn(ClaudeProcess& process, std::optional<std::string> failure) {
  std::optional<ClaudeProcess::Turn> turn;
  {
    std::lock_guard hold(process.turn_lock);
    if (!process.turn) return;
    turn = std::move(process.turn);
    process.turn.reset();
  }
  if (turn->usage.in + turn->usage.out > 0) send(turn->news, usage_news(turn->usage));
  turn->waiter->set(failure ? Result<>(fail(*failure)) : Result<>());
}

namespace {

// A closed process keeps no way into the tools.
void close_door(ClaudeProcess& process) {
  if (!process.door) return;
  if (auto state = process.door_state.lock()) hub::close_tool_door(*state, *process.door);
}

}  // namespace

void stop_claude_process(ClaudeProcess& process) {
  // Closed first: a message on its way in then either finds the flag or its turn ended here.
  process.closed = true;
  finish_turn(process, stopped_text);
  close_door(process);
  if (process.child) process.child->kill_tree();
}

OneShotRef<Result<json::value>> claude_control_request(ClaudeProcess& process, std::string id, std::string subtype) {
  auto waiter = make_one_shot<Result<json::value>>();
  {
    std::lock_guard hold(process.control_lock);
    process.pending.insert_or_assign(id, waiter);
  }
  if (process.closed || !process.child) {
    waiter->set(fail(closed_text));
    return waiter;
  }
  process.child->write_line(to_json(json::object{
      {"type", "control_request"}, {"request_id", id}, {"request", json::object{{"subtype", subtype}}}}));
  return waiter;
}

asio::awaitable<Result<json::value>> wait_claude_ready(ClaudeRef process) {
  OneShotRef<Result<json::value>> startup;
  {
    std::lock_guard hold(process->startup_lock);
    startup = std::move(process->startup);
    process->startup.reset();
  }
  if (!startup) co_return fail("Claude was already asked");
  auto waiting = OneShot<Result<json::value>>::wait(startup, claude_limits().start);
  auto got = co_await std::move(waiting);
  if (!got) co_return fail("Claude did not answer");
  co_return *got;
}

void on_claude_stderr(ClaudeProcess& process, const std::string& text) {
  if (text.find("thinking-display") != std::string::npos) thinking_display = false;
  process.closed = true;
  close_door(process);
  finish_turn(process, text);
  std::map<std::string, OneShotRef<Result<json::value>>, std::less<>> pending;
  {
    std::lock_guard hold(process.control_lock);
    pending.swap(process.pending);
  }
  if (auto it = pending.find(startup_id); it != pending.end()) it->second->set(fail("Claude did not answer"));
  for (auto& [id, waiter] : pending) waiter->set(fail(text));
}

asio::awaitable<Result<>> send_claude_message(NewsFn news, ClaudeRef process, TurnMessage message) {
  {
    std::lock_guard hold(process->use_lock);
    process->last_use = std::chrono::system_clock::now();
  }
  auto reading = off_the_workers(process->runtime, [&]() -> Result<json::array> {
    json::array parts;
    for (const auto& picture : message.pictures) {
      auto data = picture_base64(picture.path);
      if (!data) return fail(data.error());
      parts.push_back(json::object{
          {"type", "image"},
          {"source", json::object{{"type", "base64"}, {"media_type", picture.type}, {"data", std::move(*data)}}}});
    }
    return parts;
  });
  auto pictures = co_await std::move(reading);
  if (!pictures) co_return fail(pictures.error());
  json::array content = std::move(*pictures);
  content.push_back(json::object{{"type", "text"}, {"text", message.text}});

  auto waiter = make_one_shot<Result<>>();
  OneShotRef<Result<>> replaced;
  {
    std::lock_guard hold(process->turn_lock);
    if (process->turn) replaced = process->turn->waiter;
    process->turn = ClaudeProcess::Turn{std::move(news), waiter};
  }
  if (replaced) replaced->set(fail(closed_text));
  {
    std::lock_guard hold(process->checklist_lock);
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    std::erase_if(process->checklist, [](const ChecklistItem& i) { return i.status == "completed"; });
  }
  if (process->closed) {
    std::lock_guard hold(process->turn_lock);
    if (process->turn && process->turn->waiter == waiter) process->turn.reset();
    co_return fail(closed_text);
  }
  process->child->write_line(to_json(json::object{
      {"type", "user"}, {"message", json::object{{"role", "user"}, {"content", std::move(content)}}}}));
  auto waiting = OneShot<Result<>>::wait(waiter);
  auto outcome = co_await std::move(waiting);
  if (!outcome) co_return fail(closed_text);
  co_return *outcome;
}

void read_claude_line(ClaudeProcess& p, const json::value& line) {
  auto type = text_member(line, "type");
  if (!type) return;
  if (*type == "control_response") {
    const json::value* response = member(line, "response");
    if (!response) return;
    auto id = text_member(*response, "request_id");
    if (!id) return;
    OneShotRef<Result<json::value>> waiter;
    {
      std::lock_guard hold(p.control_lock);
      auto it = p.pending.find(*id);
      if (it == p.pending.end()) return;
      waiter = it->second;
      p.pending.erase(it);
    }
    if (text_member(*response, "subtype") == "success") {
      const json::value* payload = member(*response, "response");
      waiter->set(payload ? *payload : json::value(json::object{}));
    } else {
      waiter->set(fail(std::string(text_member(*response, "error").value_or("Claude refused the request"))));
    }
    return;
  }
  if (*type == "control_request") {
    // Nothing the program asks of us is allowed unless Corvella knows the question.
    if (auto id = text_member(line, "request_id"); id && p.child) {
      p.child->write_line(to_json(json::object{
          {"type", "control_response"},
          {"response", json::object{{"subtype", "error"}, {"request_id", std::string(*id)}, {"error", "Corvella does not allow that"}}}}));
    }
    return;
  }
  if (*type == "stream_event") {
    if (const json::value* event = member(line, "event")) read_stream_event(p, *event);
    return;
  }
  if (*type == "assistant" || *type == "user") {
    NewsFn news = turn_news(p);
    for (const auto& item : claude_line_news(line)) send(news, item);
    if (*type == "assistant") tool_steps(p, line, news);
    // The Work panel's rows: every call opens one, its result completes it.
    for (const auto& item : team::message_tool_uses(line)) send(news, item);
    if (*type == "user") failed_own_calls(p, line, news);
    return;
  }
  if (*type == "system" && text_member(line, "subtype") == "api_retry") {
    read_retry(p, line);
    return;
  }
  if (*type == "result") read_result(p, line);
}

}  // namespace corvella::engines
