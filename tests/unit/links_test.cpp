#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/app_state.h"
#include "engines/buzz_process.h"
#include "rules/skills.h"
#include "servers/links.h"
#include "store/store.h"
#include "test_support.h"
#include "util/http.h"

using namespace corvella;
using namespace corvella::hub;
using corvella::test::Helper;
using corvella::test::TempDir;

namespace fs = std::filesystem;

namespace {

fs::path fake_script() { return fs::path(CORVELLA_SOURCE_DIR) / "tests/fakes/tool_server_fake.mjs"; }

// The server programs work in Corvella's private folder: for this test program, one of its own under a
// runtime folder of its own, never one in the real home.
struct OwnRuntimeFolder : ::testing::Environment {
  std::optional<TempDir> run;
  std::optional<test::ScopedEnv> variable;
  void SetUp() override {
    run.emplace();
    variable.emplace("XDG_RUNTIME_DIR", run->path.c_str());
  }
  void TearDown() override {
    variable.reset();
    run.reset();
  }
};
[[maybe_unused]] const auto* const own_runtime_folder =
    ::testing::AddGlobalTestEnvironment(new OwnRuntimeFolder);

// An event loop on two threads for the links' tasks.
struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  Loop() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Loop() {
    // A transfer's end is told from the HTTP client's own thread, which must be done with the loop first.
    corvella::http::settle(io);
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto done = asio::co_spawn(io, std::move(task), asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) ADD_FAILURE() << "the task did not end in time";
    return done.get();
  }
};

ToolServer stdio_server(std::string name, std::string mode) {
  ToolServer s;
  s.name = std::move(name);
  s.kind = "stdio";
  s.command = test::node_program().string();
  s.args = {fake_script().string(), "stdio", std::move(mode)};
  return s;
}

ToolServer http_server(std::string name, int port) {
  ToolServer s;
  s.name = std::move(name);
  s.kind = "http";
  s.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  return s;
}

// An HTTP fake in a process group of its own, ended with the test.
struct HttpFake {
  TempDir dir;
  std::unique_ptr<Helper> helper;
  int port = 0;
  explicit HttpFake(const std::string& mode) {
    fs::path out = dir.path / "out";
    helper = std::make_unique<Helper>(
        std::vector<std::string>{test::node_program().string(), fake_script().string(), "http", mode},
        Helper::Output{out, "/dev/null"});
    for (int i = 0; i < 500 && port == 0; ++i) {
      std::ifstream in(out);
      if (!(in >> port)) port = 0;
      if (!port) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(port, 0) << "the fake did not say its port";
  }
};

// What the fake printed after its port, once `line` is among it (or after five seconds).
std::string printed_after_port(const HttpFake& fake, std::string_view line) {
  std::string text;
  for (int i = 0; i < 500; ++i) {
    text = test::read_file(fake.dir.path / "out");
    if (text.find(line) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return text.substr(std::min(text.size(), text.find('\n') + 1));
}

json::value text_of(const std::vector<json::value>& tools) {
  json::array names;
  for (const auto& t : tools) names.push_back(*member(t, "name"));
  return names;
}

// Whether a process whose command line holds `text` runs now (zombies aside).
bool process_running(std::string_view text) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream status(entry.path() / "stat"), cmdline(entry.path() / "cmdline");
    std::string stat, line;
    std::getline(status, stat);
    std::getline(cmdline, line, '\x01');
    auto close = stat.rfind(')');
    if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z') continue;
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

struct HubWith {
  ServerHub hub;
  explicit HubWith(std::vector<ToolServer> servers) { hub.servers = std::move(servers); }
  ~HubWith() { stop_all_tool_servers(hub); }
};

}  // namespace

TEST(ServerLinks, ProcessCheckSeesARunningProgram) {
  Helper sleeper({test::node_program().string(), "-e", "setTimeout(() => {}, 31000)"});
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = process_running("setTimeout(() => {}, 31000)");
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
}

TEST(ServerLinks, ReplyMatching) {
  struct Case {
    const char* message;
    std::optional<std::string> result;  // compact JSON of the result
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {R"({"id":4,"result":{"a":1}})", R"({"a":1})", {}},
      {R"({"id":4})", "null", {}},
      {R"({"id":4,"error":{"code":1}})", {}, "The server returned an error"},
      {R"({"id":4,"error":{"message":""}})", {}, ""},
      {R"({"id":4,"error":null,"result":1})", {}, "The server returned an error"},
  };
  for (const auto& c : cases) {
    auto got = match_reply(*parse_json(c.message), 4);
    ASSERT_TRUE(got) << c.message;
    if (c.result) {
      EXPECT_EQ(to_json(**got), *c.result) << c.message;
    }
    if (c.failure) {
      EXPECT_EQ(got->error(), *c.failure) << c.message;
    }
  }
  for (const char* other : {R"({"id":"4","result":1})", R"({"id":5,"result":1})", R"({"id":-4})", R"({"id":4.5})", "[]"})
    EXPECT_FALSE(match_reply(*parse_json(other), 4)) << other;
}

TEST(ServerLinks, ProgramOnPath) {
  TempDir dir;
  fs::create_directories(dir.path / "a");
  fs::create_directories(dir.path / "b");
  fs::create_directories(dir.path / "c" / "srv");  // a folder of that name is not the program
  test::write_file(dir.path / "a" / "srv", "#!/bin/sh\n");  // not executable
  test::write_file(dir.path / "b" / "srv", "#!/bin/sh\n");
  fs::permissions(dir.path / "b" / "srv", fs::perms::owner_all);
  std::string a = (dir.path / "a").string(), b = (dir.path / "b").string(), c = (dir.path / "c").string();
  EXPECT_EQ(find_server_program("srv", c + ":" + a + ":" + b), (dir.path / "b" / "srv").string());
  // Relative and empty entries are never searched, even when the working folder holds the program.
  fs::path was = fs::current_path();
  fs::current_path(dir.path / "b");
  EXPECT_EQ(find_server_program("srv", ".::b"), std::nullopt);
  fs::current_path(was);
  EXPECT_EQ(find_server_program((dir.path / "b" / "srv").string(), ""), (dir.path / "b" / "srv").string());
  EXPECT_EQ(find_server_program("srv", ""), std::nullopt);
}

TEST(ServerLinks, CallResultText) {
  struct Case {
    const char* result;
    bool failed;
    std::string text;
  };
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"x"},{"type":"text","text":"b"}]})", false,
       "a\n[a picture, which Corvella does not pass on yet]\nb"},
      {R"({"content":[],"structuredContent":{"x": 1, "y": [2]},"isError":false})", false, R"({"x":1,"y":[2]})"},
      {R"({"isError":true})", true, "The tool said it failed"},
      {R"({})", false, "Done."},
      {R"({"content":[{"type":"resource","resource":{"uri":"f"}},{"type":"resource","resource":{"text":"in"}},)"
       R"({"type":"audio"},{"type":1},7]})",
       false, "[a file]\nin"},
      {R"({"content":[{"type":"text","text":"no"}],"isError":true})", true, "no"},
  };
  for (const auto& c : cases) {
    auto got = call_result_text(*parse_json(c.result));
    EXPECT_EQ(got.failed, c.failed) << c.result;
    EXPECT_EQ(got.text, c.text) << c.result;
  }
  std::string big(150'000, 'x');
  auto cut = call_result_text(json::object{{"content", json::array{json::object{{"type", "text"}, {"text", big}}}}});
  EXPECT_EQ(cut.text.size(), 100'000u);
}

TEST(ServerLinks, StdioServerListsAndCalls) {
  Loop loop;
  ToolServer banner = stdio_server("Files", "banner");
  banner.env = {{"FAKE_ENV", "from the settings"}};
  HubWith with({banner, stdio_server("odd", "string-id")});
  auto& hub = with.hub;

  auto listed = loop.run(list_server_tools(hub, " files "));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(to_json(text_of(*listed)), R"(["echo","look"])");

  auto echoed = loop.run(call_server_tool(hub, "files", "echo", json::object{{"x", "ü"}}));
  EXPECT_FALSE(echoed.failed);
  EXPECT_EQ(echoed.text, R"({"x":"ü"})");
  EXPECT_EQ(loop.run(call_server_tool(hub, "files", "env", json::object{})).text, "from the settings");

  // The server's own requests: ping and roots/list answered, anything else refused, ids kept as sent.
  auto asked = loop.run(call_server_tool(hub, "files", "ask", json::object{}));
  EXPECT_EQ(asked.text,
            R"([{"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Not available in Corvella"}},)"
            R"({"jsonrpc":"2.0","id":7,"result":{}},{"jsonrpc":"2.0","id":"r","result":{"roots":[]}}])");

  // initialize was 1, tools/list 2, then the three calls.
  auto connection = *loop.run(connect_tool_server(hub, "Files"));
  EXPECT_EQ(connection->state->counter.load(), 5u);

  // A reply with a string id is not the reply: the call waits until its limit.
  link_limits().call = std::chrono::milliseconds(800);
  auto odd = loop.run(call_server_tool(hub, "odd", "echo", json::object{}));
  link_limits().call = LinkLimits{}.call;
  EXPECT_EQ(odd.text, "odd did not answer in time");

  EXPECT_EQ(loop.run(call_server_tool(hub, "Nope ", "echo", json::object{})).text,
            "There is no server called Nope  that is switched on");
}

TEST(ServerLinks, StdioServerEnds) {
  Loop loop;
  ToolServer missing = stdio_server("missing", "plain");
  missing.command = "no-such-program-here";
  HubWith with({stdio_server("srv", "plain"), missing});
  auto& hub = with.hub;

  auto first = loop.run(call_server_tool(hub, "srv", "die", json::object{}));
  EXPECT_EQ(first.text, "The server closed: Error: missing key");
  // The next call starts the program again, from request 1.
  auto quiet = loop.run(call_server_tool(hub, "srv", "die-quiet", json::object{}));
  EXPECT_EQ(quiet.text, "The server closed: The tool closed (code 3)");
  // A helper left behind with the error stream: the exit still ends the waiting calls, soon, and the
  // helper goes with its server.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(loop.run(call_server_tool(hub, "srv", "die-leaving", json::object{})).text,
            "The server closed: The tool closed (code 4)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(process_running("setTimeout(() => {}, 30000)")) << "the server's helper still runs";
  auto again = loop.run(call_server_tool(hub, "srv", "echo", json::object{}));
  EXPECT_EQ(again.text, "{}");
  EXPECT_EQ((*loop.run(connect_tool_server(hub, "srv")))->state->counter.load(), 2u);

  EXPECT_EQ(loop.run(list_server_tools(hub, "missing")).error(), "no-such-program-here is not installed on this computer");
  std::lock_guard hold(hub.connections_lock);
  EXPECT_FALSE(hub.connections.contains("missing")) << "a failed handshake leaves no connection";
}

TEST(ServerLinks, StoppingEndsWaitingCallsAndThePrograms) {
  Loop loop;
  HubWith with({stdio_server("srv", "plain")});
  auto& hub = with.hub;
  auto connection = *loop.run(connect_tool_server(hub, "srv"));
  pid_t pid = connection->state->link->child->pid();
  auto waiting = asio::co_spawn(loop.io, call_server_tool(hub, "srv", "hang", json::object{}), asio::use_future);
  auto none_waiting = [&] {
    std::lock_guard hold(connection->state->waiting_lock);
    return connection->state->waiting.empty();
  };
  for (int i = 0; i < 200 && none_waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Switching the server off ends its connection, and so the call that waits on it.
  TempDir data;
  Store store(data.path);
  ASSERT_TRUE(switch_tool_server(hub, store, "srv", false));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiting.get().text, "The server closed");
  for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(::kill(pid, 0), 0) << "the server program is still running";
}

TEST(ServerLinks, ListingStopsAtTenPages) {
  Loop loop;
  HubWith with({stdio_server("paged", "pages")});
  auto listed = loop.run(list_server_tools(with.hub, "paged"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 10u);
  EXPECT_EQ(loop.run(call_server_tool(with.hub, "paged", "pages", json::object{})).text, "10");
  // Kept for the connection's life: no more pages are asked for.
  ASSERT_TRUE(loop.run(list_server_tools(with.hub, "paged")));
  EXPECT_EQ(loop.run(call_server_tool(with.hub, "paged", "pages", json::object{})).text, "10");
}

TEST(ServerLinks, HttpServer) {
  Loop loop;
  HttpFake plain("stream"), forgetful("session404"), silent("silent-initialized");
  HttpFake signin("401"), forbidden("403"), broken("500"), split("split");
  ToolServer with_headers = http_server("plain", plain.port);
  with_headers.headers = {{"Authorization", "Bearer sec-ret"}};
  ToolServer bad_header = http_server("crlf", plain.port);
  bad_header.headers = {{"X-A", "ok\r\nX-Injected: 1"}};
  HubWith with({with_headers, http_server("forgetful", forgetful.port), http_server("silent", silent.port),
                http_server("signin", signin.port), http_server("forbidden", forbidden.port),
                http_server("broken", broken.port),
                http_server("split", split.port), bad_header, http_server("closed", 1)});
  auto& hub = with.hub;

  // An event stream with a notification first, left open by the server after the reply.
  auto echoed = loop.run(call_server_tool(hub, "plain", "echo", json::object{{"a", 1}}));
  EXPECT_EQ(echoed.text, R"({"a":1})");
  auto seen = *parse_json(loop.run(call_server_tool(hub, "plain", "seen", json::object{})).text);
  ASSERT_TRUE(seen.is_array());
  for (const auto& post : seen.get_array()) {
    EXPECT_EQ(to_json(*member(post, "accept")), R"("application/json, text/event-stream")");
    EXPECT_EQ(to_json(*member(post, "version")), R"("2025-06-18")");
    EXPECT_EQ(to_json(*member(post, "auth")), R"("Bearer sec-ret")");
  }
  EXPECT_EQ(to_json(*member(seen.get_array()[0], "session")), "null");
  EXPECT_EQ(to_json(*member(seen.get_array()[1], "session")), R"("s1")") << "initialized carries the session";

  // A forgotten session: one new handshake, then the request again.
  auto renewed = loop.run(list_server_tools(hub, "forgetful"));
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_EQ(renewed->size(), 2u);

  // The initialized POST that is never answered ends the handshake within its bound.
  link_limits().initialized_post = std::chrono::milliseconds(500);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(loop.run(call_server_tool(hub, "silent", "echo", json::object{})).text, "{}");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  link_limits().initialized_post = LinkLimits{}.initialized_post;

  struct Case {
    const char* server;
    std::string text;
  };
  const Case failures[] = {
      {"signin", "This server wants a sign-in that the app it came from keeps for itself, so Corvella cannot use it."},
      {"forbidden", "This server wants a sign-in that the app it came from keeps for itself, so Corvella cannot use it."},
      {"broken", "broken answered with error 500"},
      {"split", "The server gave no answer"},
      {"crlf", "crlf could not be reached"},
      {"closed", "closed could not be reached"},
  };
  for (const auto& c : failures) {
    auto got = loop.run(call_server_tool(hub, c.server, "echo", json::object{}));
    EXPECT_TRUE(got.failed) << c.server;
    EXPECT_EQ(got.text, c.text) << c.server;
  }
}

// A program named by the server's settings resolves what it runs from its working folder (npx finds a
// package in ./node_modules first), so it must never work in a folder that another account could have
// made: the shared temporary folder's "corvella-chat" is planted here, open to all, with a package of the
// name that the usual server command runs.
TEST(ServerLinks, AStdioServerWorksInThePrivateFolderNeverInAPlantedOne) {
  TempDir tmp, run, data;
  test::ScopedEnv t("TMPDIR", tmp.path.c_str()), rt("XDG_RUNTIME_DIR", run.path.c_str()),
      home("CORVELLA_HOME", data.path.c_str());
  const fs::path planted = tmp.path / "corvella-chat", ran = tmp.path / "ran";
  const std::string package = "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  test::put(planted / package,
            "require('fs').writeFileSync(" + to_json(json::value(ran.string())) + ", process.cwd());\n");
  for (const auto& entry : fs::recursive_directory_iterator(planted)) {
    ::chmod(entry.path().c_str(), 0777);
    if (::geteuid() == 0) ::lchown(entry.path().c_str(), 65534, 65534);
  }
  ::chmod(planted.c_str(), 0777);
  if (::geteuid() == 0) ::lchown(planted.c_str(), 65534, 65534);

  Loop loop;
  ToolServer everything;
  everything.name = "everything";
  everything.kind = "stdio";
  everything.command = test::node_program().string();
  everything.args = {package, "stdio"};
  HubWith with({everything, stdio_server("srv", "plain")});
  EXPECT_FALSE(loop.run(list_server_tools(with.hub, "everything")));
  EXPECT_FALSE(fs::exists(ran)) << "the planted package ran in " << test::read_file(ran);
  auto where = loop.run(call_server_tool(with.hub, "srv", "cwd", json::object{}));
  EXPECT_EQ(where.text, fs::canonical(run.path / "corvella-chat").string());
}

// An answer that is not an event stream is parsed whole, so no more than 1 MB of it is read: the fake
// counts what the reader took before it went.
TEST(ServerLinks, APlainAnswerIsReadNoFurtherThanOneMegabyte) {
  Loop loop;
  HttpFake huge("huge");
  HubWith with({http_server("huge", huge.port)});
  auto listed = loop.run(list_server_tools(with.hub, "huge"));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "huge sent an answer over 1 MB, so Corvella stopped reading it");
  std::istringstream said(printed_after_port(huge, "sent "));
  std::string word;
  std::uint64_t sent = 0;
  said >> word >> sent;
  EXPECT_EQ(word, "sent");
  EXPECT_GT(sent, 1u << 20);
  EXPECT_LT(sent, 16u << 20) << "of the 256 MB answer";
}

// The exit reaches the user's tool servers where the set-up keeps them, and ends each HTTP session.
TEST(ServerLinks, TheExitEndsTheHttpSessionsOfTheSkillsListsServers) {
  Loop loop;
  HttpFake plain("plain");
  App app;
  app.skills = std::make_shared<rules::SkillsList>();
  app.skills->servers.servers = {http_server("plain", plain.port)};
  EXPECT_EQ(loop.run(call_server_tool(app.skills->servers, "plain", "echo", json::object{{"a", 1}})).text,
            R"({"a":1})");
  engines::end_all_on_exit(app);
  EXPECT_EQ(printed_after_port(plain, "deleted"), "deleted s1\n");
  std::lock_guard hold(app.skills->servers.connections_lock);
  EXPECT_TRUE(app.skills->servers.connections.empty());
}
