// Plan usage asked of the real Claude Code (on a key, so no windows), of a stand-in app-server that
// answers rate limits as a signed-in Codex account does, and of stand-ins of the Google tool's listing.
#include <gtest/gtest.h>

#include <future>

#include "core/app_state.h"
#include "engines/plan_usage.h"
#include "peer_support.h"

using namespace corvella;
using namespace corvella::engines;
using namespace std::chrono_literals;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;

namespace {

class PlanUsageOf : public ::testing::Test {
 protected:
  TempDir home, data, bin, run;
  corvella::test::FakeModels fake{R"({"turns":[{"text":["Hi"],"usage":{"in":1,"out":1},"repeat":true}]})"};
  ScopedEnv path{"PATH", (bin.path.string() + ":/usr/bin:/bin").c_str()}, h{"HOME", home.path.c_str()},
      base{"ANTHROPIC_BASE_URL", fake.url().c_str()}, akey{"ANTHROPIC_API_KEY", "sk-dummy"},
      quiet{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}, rt{"XDG_RUNTIME_DIR", run.path.c_str()},
      x{"XDG_DATA_HOME", nullptr}, bus{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  Runtime runtime{4, 2};
  std::shared_ptr<App> app = [this] {
    auto a = std::make_shared<App>();
    a->store = std::make_shared<Store>(data.path);
    a->runtime = &runtime;
    a->engines = std::make_shared<EngineState>();
    return a;
  }();

  Result<json::value> usage(std::string kind) {
    auto f = asio::co_spawn(runtime.io(), read_rate_limits(app, std::move(kind)), asio::use_future);
    if (f.wait_for(90s) != std::future_status::ready) return fail("no answer within 90 seconds");
    return f.get();
  }
  void program(const std::string& name, const std::string& body) {
    corvella::test::write_file(bin.path / name, "#!/bin/sh\n" + body);
    std::filesystem::permissions(bin.path / name, std::filesystem::perms::owner_all);
  }
};

}  // namespace

TEST_F(PlanUsageOf, ClaudeOnAKeyHasAPlanAndNoWindows) {
  if (!corvella::test::claude_bin(bin.path)) GTEST_SKIP() << "Claude Code is not installed (npm ci)";
  auto got = usage("claude");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(to_json(*got), R"({"plan":"Claude plan","rows":[],"extra":"Extra paid usage is off"})");
}

TEST_F(PlanUsageOf, CodexRateLimitsGiveNamedRowsAndTimes) {
  if (corvella::test::node_program().empty()) GTEST_SKIP() << "no node";
  program("codex", "exec '" + corvella::test::node_program().string() + "' '" +
                       (corvella::test::source_dir() / "tests/fakes/codex_limits.mjs").string() + "'\n");
  auto got = usage("codex");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(to_json(*got), R"({"plan":"ChatGPT plan","rows":[)"
                           R"({"name":"5 hour limit","left":63,"resets":"2026-01-01T00:00:00+00:00"},)"
                           R"({"name":"Weekly limit","left":88,"resets":null}],"extra":"Extra paid credits are off",)"
                           R"("ready":{"count":1,"each":[{"got":1767000000,"by":1769000000}]}})");
}

// The real app-server keeps the limits for a ChatGPT sign-in; signed in with a key only, it refuses, and the
// user is told how to sign in, with Codex's words as the detail.
TEST_F(PlanUsageOf, ARealCodexWithoutAChatGptSignInSaysHowToGetTheLimits) {
  if (!corvella::test::codex_bin(bin.path)) GTEST_SKIP() << "Codex is not installed (npm ci)";
  TempDir codex_home, tmp;
  corvella::test::CodexEnv codex{bin.path, home.path, codex_home.path, tmp.path, run.path};
  corvella::test::write_file(codex_home.path / "config.toml", corvella::test::codex_config(fake.url()));
  auto got = usage("codex");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "ChatGPT shows its limits only when Codex is signed in with a ChatGPT account. Sign in with "
                         "codex login in a terminal, then look again. (Codex said: codex account authentication "
                         "required to read rate limits)");
}

TEST_F(PlanUsageOf, TheGoogleToolsListingAndItsFailures) {
  // It reads settings (.env) from its working folder and those above: never the shared temporary one,
  // where another account may have put them first.
  TempDir tmp;
  ScopedEnv t{"TMPDIR", tmp.path.c_str()};
  const auto where = run.path / "worked-in";
  program("agy", "[ \"$1\" = usage ] || exit 2\npwd -P > '" + where.string() +
                     "'\nprintf 'Plan usage\\nGemini Models\\tFive hour\\t80%%\\nGemini "
                     "Models\\tWeekly\\t40\\tin 3 days\\n'\n");
  auto got = usage("gemini");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(corvella::test::read_file(where),
            std::filesystem::canonical(run.path / "corvella-chat").string() + "\n");
  EXPECT_EQ(to_json(*got), R"({"plan":"Google AI plan","rows":[{"name":"5 hour limit","left":80,"resets":null},)"
                           R"({"name":"Weekly limit","left":40,"resets":"in 3 days"}],"extra":""})");
  program("agy", "echo nothing here\n");
  EXPECT_EQ(usage("gemini").error(), "The Google tool did not show its limits. Check that it is signed in to your Google "
                                     "account (run agy in a terminal), then look again. (It said: nothing here)");
  std::filesystem::remove(bin.path / "agy");
  EXPECT_EQ(usage("gemini").error(), "The Google tool (agy) is not installed on this computer");
  EXPECT_EQ(usage("local").error(), "No such plan");
}
