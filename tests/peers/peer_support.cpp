/*
 * Runs the real agent programs against a fake model server on the loopback address. A test starts
 * the fake, links or wraps an agent into a folder, and sets an environment that puts this folder
 * first on PATH and, for Claude Code, leads to the fake's address; Codex gets that address from
 * its config text. Then it fills an App, asks questions through the engines and reads what they
 * sent from a locked log. The order matters: the fake must have its port before its address is
 * used, and the tool server must run before a brief is saved. What is kept for the whole process,
 * such as a pane's project, has to be undone at the end.
 */
#include "peer_support.h"

#include "core/app_state.h"
#include "core/engine_state.h"
#include "core/runtime.h"
#include "engines/claude_process.h"
#include "projects/folders.h"
#include "projects/projects.h"
#include "rules/commands.h"
#include "rules/rule_commands.h"
#include "rules/skills.h"
#include "tools/tool_state.h"

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvella::test {

namespace fs = std::filesystem;

// The variable set at run time wins over the folder fixed at build time; the current folder is the
// last resort.
fs::path source_dir() {
  if (const char* s = std::getenv("CORVELLA_SOURCE")) return fs::path(s);
#ifdef CORVELLA_SOURCE_DIR
  return fs::path(CORVELLA_SOURCE_DIR);
#else
  return fs::current_path();
#endif
}

// Returns once the fake has printed its port or the wait is over. A failure is added to the test
// instead of thrown, and `port_` then stays 0.
FakeModels::FakeModels(const std::string& script) {
  write_file(dir_.path / "script.json", script);
  const fs::path port_file = dir_.path / "port.txt", errors = dir_.path / "server.err";
  if (node_program().empty()) {
    ADD_FAILURE() << "no node for the fake model server (set CORVELLA_NODE)";
    return;
  }
  server_.emplace(std::vector<std::string>{node_program().string(), (source_dir() / "tests/fakes/model_server.mjs").string(),
                                           "--script", (dir_.path / "script.json").string(), "--log",
                                           (dir_.path / "log.jsonl").string()},
                  Helper::Output{.out = port_file, .err = errors});
  // At most 200 waits of 25 ms, 5 seconds in all, and fewer if the server did not start.
  for (int i = 0; i < 200 && port_ == 0 && server_->started(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    auto text = read_file(port_file);
    // Only the first line is read. A line that is still half written does not parse, and the next
    // round reads the file again.
    if (auto v = parse_json(text.substr(0, text.find('\n'))); v && v->is_object()) {
      if (auto n = number_of(v->at("port"))) port_ = static_cast<int>(*n);
    }
  }
  if (port_ == 0) ADD_FAILURE() << "the fake model server gave no port: " << read_file(errors);
}

// Reads the log anew at each call, so it shows the requests up to now. A line that does not parse,
// such as one still being written, is left out.
std::vector<json::value> FakeModels::requests() const {
  std::vector<json::value> out;
  std::istringstream lines(read_file(dir_.path / "log.jsonl"));
  for (std::string line; std::getline(lines, line);)
    if (auto v = parse_json(line)) out.push_back(std::move(*v));
  return out;
}

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// One request to the fake's own address; `ec` says when it did not get through.
http::response<http::string_body> ask_fake(int port, http::verb verb, const char* target, const std::string* json_body,
                                           beast::error_code& ec) {
  // A context of its own keeps this blocking exchange apart from the runtime under test. Once `ec`
  // is set, the later steps are passed over and the response comes back empty.
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (json_body) {
    req.set(http::field::content_type, "application/json");
    req.body() = *json_body;
    // Sets the Content-Length; without it the server could not tell that a body follows.
    req.prepare_payload();
  }
  if (!ec) http::write(stream, req, ec);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  if (!ec) http::read(stream, buffer, res, ec);
  return res;
}

}  // namespace

// Gives 0 as well when the fake cannot be reached or answers with something other than a list.
std::size_t FakeModels::closed_early() const {
  beast::error_code ec;
  auto res = ask_fake(port_, http::verb::get, "/_fake/closed", nullptr, ec);
  auto v = ec ? Result<json::value>(fail(ec.message())) : parse_json(res.body());
  return v && v->is_array() ? v->as_array().size() : 0;
}

// The two failures are told apart: the request did not get through, or the fake answered with
// another status than OK and its body says why.
void FakeModels::script(const std::string& text) {
  // The fake takes a new script on its own address.
  beast::error_code ec;
  auto res = ask_fake(port_, http::verb::post, "/_fake/script", &text, ec);
  if (ec) ADD_FAILURE() << "the fake model server took no script: " << ec.message();
  else if (res.result() != http::status::ok) ADD_FAILURE() << "the fake model server refused the script: " << res.body();
}

// An empty result means not installed, and callers skip their test on it. Otherwise the program
// can be started as "claude" from `folder`. The error of the link is dropped, so a link already
// there from an earlier call is kept.
std::optional<fs::path> claude_bin(const fs::path& folder) {
  fs::path installed = source_dir() / "node_modules/@anthropic-ai/claude-code-linux-x64/claude";
  if (!fs::exists(installed)) return std::nullopt;
  fs::create_directories(folder);
  std::error_code ec;
  fs::create_symlink(installed, folder / "claude", ec);
  return folder;
}

std::optional<fs::path> codex_bin(const fs::path& folder) {
  fs::path installed = source_dir() / "node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex";
  if (!fs::exists(installed)) return std::nullopt;
  fs::create_directories(folder);
  std::error_code ec;
  fs::create_symlink(installed, folder / "codex", ec);
  return folder;
}

// Gemini CLI is a script for node, so a small shell program starts it instead of a link, and node
// has to be there too. The model is fixed with -m, and the caller's own arguments follow.
std::optional<fs::path> gemini_bin(const fs::path& folder, const std::string& model) {
  fs::path installed = source_dir() / "node_modules/@google/gemini-cli/bundle/gemini.js";
  if (!fs::exists(installed) || node_program().empty()) return std::nullopt;
  fs::create_directories(folder);
  write_file(folder / "agy", "#!/bin/sh\nexec '" + node_program().string() + "' '" + installed.string() + "' -m '" + model +
                                 "' \"$@\"\n");
  fs::permissions(folder / "agy", fs::perms::owner_all);
  return folder;
}

void node_stand_in(const fs::path& folder, const std::string& name, const std::string& script, const std::string& args) {
  write_file(folder / name, "#!/bin/sh\nexec '" + node_program().string() + "' '" +
                                (source_dir() / "tests/fakes" / script).string() + "' " + args + "\n");
  fs::permissions(folder / name, fs::perms::owner_all);
}

// `url` is the bare address of the fake; "/v1" is added here. The key is read from OPENAI_API_KEY,
// so that variable has to be set, as CodexEnv does.
std::string codex_config(const std::string& url) {
  return "model = \"gpt-5.5\"\nmodel_provider = \"fake\"\ncheck_for_update_on_startup = false\n\n"
         "[model_providers.fake]\nname = \"fake\"\nbase_url = \"" + url +
         "/v1\"\nenv_key = \"OPENAI_API_KEY\"\nwire_api = \"responses\"\n"
         "[features]\nplugins = false\n[analytics]\nenabled = false\n";
}

ClaudeEnv::ClaudeEnv(const fs::path& bin, const fs::path& home, const fs::path& run, const std::string& url,
                     std::optional<const char*> api_key)
    : path("PATH", (bin.string() + ":/usr/bin:/bin").c_str()),
      h("HOME", home.c_str()),
      base("ANTHROPIC_BASE_URL", url.c_str()),
      token("ANTHROPIC_AUTH_TOKEN", "dummy"),
      quiet("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"),
      rt("XDG_RUNTIME_DIR", run.c_str()),
      x("XDG_DATA_HOME", nullptr),
      bus("DBUS_SESSION_BUS_ADDRESS", nullptr) {
  // Three cases: no value leaves ANTHROPIC_API_KEY as it was, a text sets it, and a null pointer
  // held in the optional is handed to ScopedEnv like the one for XDG_DATA_HOME.
  if (api_key) key.emplace("ANTHROPIC_API_KEY", *api_key);
}

// Takes no address of the fake: Codex finds it in the config.toml under `codex_home`, written from
// `codex_config`.
CodexEnv::CodexEnv(const fs::path& bin, const fs::path& home, const fs::path& codex_home, const fs::path& tmp,
                   const fs::path& run)
    : path("PATH", (bin.string() + ":/usr/bin:/bin").c_str()),
      h("HOME", home.c_str()),
      ch("CODEX_HOME", codex_home.c_str()),
      key("OPENAI_API_KEY", "sk-dummy"),
      t("TMPDIR", tmp.c_str()),
      rt("XDG_RUNTIME_DIR", run.c_str()),
      x("XDG_DATA_HOME", nullptr),
      bus("DBUS_SESSION_BUS_ADDRESS", nullptr) {}

// The data folder is made before the store and the tool server are given it. `runtime` is kept as
// a plain pointer, so it has to outlive the app's use of it.
void start_app(App& app, Runtime& runtime, const fs::path& data) {
  fs::create_directories(data / "pictures");
  app.store = std::make_shared<Store>(data);
  app.runtime = &runtime;
  app.tools = hub::start_tool_server(runtime.io(), data, nullptr).value();
  app.engines = std::make_shared<engines::EngineState>();
}

void stop_claudes(App& app) {
  // GoogleTest calls TearDown after a skipped SetUp too, and then `start_app` has not run and
  // there may be no engines.
  if (!app.engines) return;
  std::lock_guard hold(app.engines->claude_lock);
  for (auto& [pane, p] : app.engines->claude_processes) engines::stop_claude_process(*p);
}

// The fake has to be running before `env` is built, since `env` puts its address into the
// environment.
ClaudeApp::ClaudeApp(const std::string& script, std::optional<const char*> api_key)
    : fake(script), env(bin.path, home.path, run.path, fake.url(), api_key) {}

void ClaudeApp::SetUp() {
  // PATH already names this folder; the link only has to be there before the first question starts
  // Claude Code.
  if (!claude_bin(bin.path)) GTEST_SKIP() << "Claude Code is not installed (npm ci)";
  start_app(*app, runtime, data.path);
}

void ClaudeApp::TearDown() { stop_claudes(*app); }

// The function holds a bare pointer to this log, so the log must outlive each answer that was
// given the sink. The lock is needed because answers run on the runtime's threads while the test
// reads.
std::function<void(const json::value&)> NewsLog::sink() {
  return [this](const json::value& v) {
    std::lock_guard hold(lock_);
    sent_.push_back(v);
  };
}

// Returns a copy, so the caller can go through it without the lock while more news comes in.
std::vector<json::value> NewsLog::all() const {
  std::lock_guard hold(lock_);
  return sent_;
}

// An empty `pane` takes the news of all panes. {"pane":"p1","news":{"text":"Hi"}} gives
// {"text":"Hi"} for "p1" and for "", and nothing for "p2". Entries without "news" are left out.
std::vector<json::value> NewsLog::news(std::string_view pane) const {
  std::vector<json::value> out;
  for (const auto& v : all())
    if (const json::value* n = member(v, "news"); n && (pane.empty() || text_member(v, "pane") == pane)) out.push_back(*n);
  return out;
}

std::vector<std::string> NewsLog::texts(std::string_view pane) const {
  std::vector<std::string> out;
  for (const auto& n : news(pane))
    if (auto t = text_member(n, "text")) out.emplace_back(*t);
  return out;
}

void NewsLog::clear() {
  std::lock_guard hold(lock_);
  sent_.clear();
}

// Fills each source a brief draws on: a rule, a command of the folder, a skill and a project. The
// app must have been through `start_app`, because the commands belong to its tool server.
SavedBrief::SavedBrief(App& app, const fs::path& data, const fs::path& home, const fs::path& in, std::string p)
    : pane(std::move(p)) {
  auto picked = read_folders_setting(app, in.string());
  EXPECT_TRUE(picked) << picked.error();
  // The destructor still runs after this early return; it only clears the pane's project.
  if (!picked) return;
  folder = *picked;
  EXPECT_TRUE(rules::add_rule(data, std::nullopt, "Answer like a pirate"));
  EXPECT_TRUE(rules::set_command_list(*app.tools->commands, folder,
                                      parse_json(R"([{"name":"unit-tests","run":"bash t.sh"}])").value().as_array()));
  put(home / ".codex" / "skills" / "fmt" / "SKILL.md",
      "---\nname: fmt\ndescription: Formats the code. Then it checks it.\n---\nRun the formatter.\n");
  app.skills = std::make_shared<rules::SkillsList>();
  // The skill's file is written before the scan, which would not find it otherwise. App and tool
  // server then share one list, so both see the same skills.
  app.skills->store = app.store;
  rules::scan_skills(*app.skills, home);
  app.tools->skills = app.skills;
  auto project = projects::save_project(parse_json(R"({"id":"proj-brief","name":"Garden","notes":"Water on Mondays."})").value());
  EXPECT_TRUE(project) << project.error();
  projects::set_pane_project(pane, "proj-brief");
}

SavedBrief::~SavedBrief() { projects::set_pane_project(pane, std::nullopt); }

// The text as it stands inside a JSON string: `to_json` adds the outer quotes and they are cut off
// again, so a"b becomes a\"b.
std::string json_escaped(const std::string& text) {
  std::string quoted = to_json(json::value(text));
  return quoted.substr(1, quoted.size() - 2);
}

std::string ask_next(const std::shared_ptr<App>& app, Runtime& runtime, const std::function<void(const json::value&)>& sink,
                     const std::string& pane, const engines::Pick& pick, const std::string& folder, std::vector<std::string>& chat,
                     std::string question, std::chrono::seconds limit) {
  // Asks the next question of a running chat. The question is built while `chat` still ends with
  // the user's text; "Hello" is added afterwards as the assumed answer, so the next call sends it
  // as history. It is not taken from the real answer, so the fake's script has to say the same.
  chat.push_back(std::move(question));
  auto q = chat_question(pane, pick, chat);
  q.folder = folder;
  chat.emplace_back("Hello");
  auto end = asio::co_spawn(runtime.io(), engines::answer_chat(app, sink, std::move(q)), asio::use_future);
  // When the limit passes, the result is {"error":"no end"}, which a comparison with the expected
  // end will show.
  return to_json(wait_or(std::move(end), limit, json::object{{"error", "no end"}}));
}

engines::Question chat_question(std::string pane, engines::Pick pick, const std::vector<std::string>& chat) {
  engines::Question q;
  q.pane = std::move(pane);
  q.pick = std::move(pick);
  // Roles go by position: {"A","Hello","B"} becomes user, assistant, user. A chat that is to end
  // with a question therefore has an odd number of texts.
  for (std::size_t i = 0; i < chat.size(); ++i)
    q.messages.push_back(engines::Message{i % 2 ? "assistant" : "user", chat[i], std::nullopt, {}, {}});
  return q;
}


}  // namespace corvella::test
