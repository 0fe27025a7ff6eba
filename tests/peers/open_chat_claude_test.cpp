// A Claude app chat whose transcript the real Claude Code wrote against the loopback fake, opened here
// and, copied to a Mac's home, through the loopback sshd: the same messages both ways.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/app_state.h"
#include "loopback_sshd.h"
#include "peer_support.h"
#include "shelf/mac_cache.h"
#include "shelf/open_chat.h"
#include "shelf/records.h"
#include "util/process.h"

using namespace corvella;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;

namespace {

// The answer is sent in two pieces, and the transcript has to give them back as one message, "The
// answer is 42."
const char* const answer_script = R"({"turns":[{"text":["The answer ","is 42."],"model":"claude-fake-1","repeat":true}]})";
// It contains letters, so its upper-case form below is a different string.
const std::string chat_uuid = "9b2c3d4e-5f60-4718-8a9b-0c1d2e3f4a5b";

using corvella::test::put;

// `sshd`, `home` and `path` are filled in SetUp, after the checks that may skip the test. The
// other variables are set as the members are built, after the fake, whose address they need.
class OpenClaudeChat : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path root = fs::canonical(tmp.path);
  fs::path bin = root / "bin", data = root / "data", project = root / "proj";
  std::optional<corvella::test::LoopbackSshd> sshd;
  std::optional<ScopedEnv> home, path;
  corvella::test::FakeModels fake{answer_script};
  ScopedEnv base{"ANTHROPIC_BASE_URL", fake.url().c_str()}, key{"ANTHROPIC_API_KEY", "sk-dummy"},
      quiet{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}, profile{"USERPROFILE", nullptr},
      hidden{"CORVELLA_HIDDEN", nullptr}, x{"XDG_DATA_HOME", nullptr}, xc{"XDG_CONFIG_HOME", nullptr},
      bus{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  Runtime runtime{2, 2};
  std::shared_ptr<App> app = std::make_shared<App>();

  void SetUp() override {
    if (!corvella::test::LoopbackSshd::available() || !find_program("ssh")) GTEST_SKIP() << "no sshd or ssh";
    // Also puts the link to Claude Code into `bin`, which goes on PATH a few lines below.
    if (!corvella::test::claude_bin(bin)) GTEST_SKIP() << "Claude Code is not installed (npm ci)";
    shelf::forget_mac_cache();
    sshd.emplace(root);
    home.emplace("HOME", sshd->home().c_str());
    path.emplace("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
    fs::create_directories(data);
    fs::create_directories(project);
    app->store = std::make_shared<Store>(data);
    app->runtime = &runtime;
  }
  void TearDown() override { shelf::forget_mac_cache(); }

  // `claude -p` in the project folder; its session id.
  std::string ask_claude(const std::string& prompt) {
    const fs::path out = root / "claude.json";
    // Claude Code runs in the project folder, and `exec` makes the helper's process id that of
    // Claude Code itself. The prompt stands between single quotes in a shell line, so it must not
    // contain one.
    corvella::test::Helper claude({"/bin/sh", "-c", "cd '" + project.string() + "' && exec claude -p '" + prompt +
                                                        "' --output-format json"},
                                  {out, root / "claude.err"});
    // Waits at most 1200 times 50 ms, one minute, then ends the helper whether or not it has
    // finished.
    for (int i = 0; i < 1200 && corvella::test::alive(claude.pid()); ++i) std::this_thread::sleep_for(50ms);
    claude.end();
    auto got = parse_json(corvella::test::read_file(out));
    // Output that is not JSON gives an empty id, as does JSON without a "session_id". The caller
    // checks for that and shows what Claude Code wrote to claude.err.
    if (!got) return "";
    return std::string(text_member(*got, "session_id").value_or(""));
  }
  // Runs the coroutine on the runtime and waits up to 100 seconds, so an ssh that hangs shows as
  // the error "no answer".
  Result<json::value> open(const std::string& id, std::uint64_t want = 40) {
    auto f = asio::co_spawn(runtime.io(), shelf::open_chat(app, "claude", id, want), asio::use_future);
    if (f.wait_for(100s) != std::future_status::ready) return fail("no answer");
    return f.get();
  }
};

}  // namespace

TEST_F(OpenClaudeChat, HereAndOnAMacTheSameMessages) {
  const std::string session = ask_claude("What is six times seven?");
  ASSERT_FALSE(session.empty()) << corvella::test::read_file(root / "claude.err");
  auto transcript = shelf::find_transcript(session);
  ASSERT_TRUE(transcript) << "no transcript under " << sshd->home();

  // The record ties two ids together: "local_" and the uuid name the chat in the app, and
  // "cliSessionId" names the transcript Claude Code wrote.
  const std::string record = R"({"sessionId":"local_)" + chat_uuid + R"(","cliSessionId":")" + session +
                             R"(","title":"Six times seven","cwd":")" + project.string() +
                             R"(","model":"claude-opus","effort":"high"})";
  put(sshd->home() / ".local/share/Claude-Data/main/claude-code-sessions/a/o" / ("local_" + chat_uuid + ".json"), record);
  auto here = open("local_" + chat_uuid);
  ASSERT_TRUE(here) << here.error();
  // The chat's model and level come from the record, "claude-opus" and "high", while the answer
  // keeps the model named in the transcript, "claude-fake-1".
  EXPECT_EQ(to_json(*here), R"({"messages":[{"role":"user","text":"What is six times seven?","model":null},)"
                            R"({"role":"assistant","text":"The answer is 42.","model":"claude-fake-1"}],)"
                            R"("more":false,"model":"claude-opus","level":"high"})");

  put(sshd->claude_folder() / "claude-code-sessions/acc/org" / ("local_" + chat_uuid + ".json"), record);
  // The folder "-proj" is not the name Claude Code would make from the record's "cwd", so the
  // transcript has to be found by its session id.
  put(sshd->mac_home() / ".claude/projects/-proj" / (session + ".jsonl"), corvella::test::read_file(*transcript));
  std::string upper = chat_uuid;
  // `toupper` is defined only for values of unsigned char, hence the inner cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The id is asked for in upper case while the file's name is in lower case, so the match on the
  // Mac must not depend on case.
  auto mac = open("mac:mac-loop:local_" + upper);
  ASSERT_TRUE(mac) << mac.error() << sshd->log();
  EXPECT_EQ(to_json(*mac), to_json(*here));

  // A well-formed id without a record: the Mac is asked, and the sentence names it.
  EXPECT_EQ(open("mac:mac-loop:local_11111111-2222-3333-4444-555555555555").error(),
            "That chat is not on your Mac loop any more");
  // No Mac id: it is looked for here, and nothing of it reaches a shell.
  EXPECT_EQ(open("mac:mac-loop:local_$(touch " + (root / "touched").string() + ")").error(), shelf::chat_gone_text);
  EXPECT_FALSE(fs::exists(root / "touched"));
}

TEST_F(OpenClaudeChat, TheSessionsOwnFailures) {
  const fs::path sessions = sshd->home() / ".local/share/Claude-Data/main/claude-code-sessions/a/o";
  // Without a "cliSessionId" nothing was ever sent, so the chat exists but has no messages.
  put(sessions / "local_never.json", R"({"sessionId":"local_never","title":"Never sent"})");
  // This one names a session that has no transcript. It gets the same sentence as a chat without
  // any record, the last case below.
  put(sessions / "local_lost.json", R"({"sessionId":"local_lost","cliSessionId":")" + chat_uuid + R"("})");
  EXPECT_EQ(open("local_never").error(), shelf::no_messages_text);
  EXPECT_EQ(open("local_lost").error(), shelf::chat_gone_text);
  EXPECT_EQ(open("local_nothere").error(), shelf::chat_gone_text);
}
