// Token use read back from the transcripts that the real Claude Code and Codex wrote while they answered
// the loopback fake under a temporary home.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "burn/report.h"
#include "burn/scan.h"
#include "core/app_state.h"
#include "page_calls.h"
#include "peer_support.h"

using namespace corvella;
using namespace corvella::burn;
using corvella::test::Helper;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;
namespace fs = std::filesystem;

namespace {

// 1200 tokens in, 800 of them read from the cache, 34 out; Codex's weekly window (10080 minutes) comes in
// the secondary headers, its 5-hour window in the primary ones.
const char* const answer_script = R"({"turns":[{"text":["Hel","lo"],"usage":{"in":1200,"out":34,"cached":800},"repeat":true,
  "headers":{"x-codex-primary-used-percent":"12.5","x-codex-primary-window-minutes":"300","x-codex-primary-reset-at":"1798790400",
             "x-codex-secondary-used-percent":"42","x-codex-secondary-window-minutes":"10080","x-codex-secondary-reset-at":"1799300000"}}]})";

// The Codex that the set-up installed, or one named by CORVELLA_CODEX.
std::optional<fs::path> codex_program() {
  if (const char* named = std::getenv("CORVELLA_CODEX"); named && *named) return fs::path(named);
  fs::path installed =
      corvella::test::source_dir() / "node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex";
  if (fs::exists(installed)) return installed;
  return std::nullopt;
}

// Runs the program to its end (60 s at most) in the working folder `cwd`.
void run_to_end(std::vector<std::string> argv, const fs::path& cwd, const fs::path& log) {
  const fs::path before = fs::current_path();
  fs::current_path(cwd);
  Helper program(std::move(argv), Helper::Output{.out = log, .err = log.string() + ".err"});
  fs::current_path(before);
  for (int i = 0; i < 600 && corvella::test::alive(program.pid()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(corvella::test::alive(program.pid())) << "the agent did not finish: " << corvella::test::read_file(log);
  program.end();
}

struct Burn : ::testing::Test {
  TempDir home, data, work, tmp, logs;
  corvella::test::FakeModels fake{answer_script};
  ScopedEnv path{"PATH", "/usr/bin:/bin"}, h{"HOME", home.path.c_str()}, base{"ANTHROPIC_BASE_URL", fake.url().c_str()},
      key{"ANTHROPIC_API_KEY", "sk-dummy"}, quiet{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      openai{"OPENAI_API_KEY", "sk-dummy"}, codex_home{"CODEX_HOME", (home.path / ".codex").c_str()},
      temp{"TMPDIR", tmp.path.c_str()};
  Runtime runtime{2, 4};
  HeadlessShell shell;
  AppHandle handle = std::make_shared<Application>(shell, runtime, false);
  std::shared_ptr<App> app = std::make_shared<App>();

  Burn() {
    app->store = std::make_shared<Store>(data.path);
    app->runtime = &runtime;
    handle->registry.put(app);
  }

  json::value burn(const char* kind) {
    static const Command entry{"burn", run_as_task(burn_command), {state<App>("app"), arg("kind", Kind::text)}};
    corvella::test::PageCall p("burn", json::object{{"kind", kind}});
    run_command(entry, handle, std::move(p.call));
    EXPECT_EQ(p.reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto r = p.reply.get();
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json::value();
  }

  // The hours' sums added up: the run may straddle the turn of an hour.
  static std::string sums(const json::value& report) {
    std::uint64_t fresh = 0, out = 0, again = 0;
    for (const auto& hour : report.at("hours").as_array()) {
      fresh += hour.at(1).to_number<std::uint64_t>();
      out += hour.at(2).to_number<std::uint64_t>();
      again += hour.at(3).to_number<std::uint64_t>();
    }
    return std::to_string(fresh) + "/" + std::to_string(out) + "/" + std::to_string(again);
  }
};

}  // namespace

TEST_F(Burn, WhatClaudeCodeSpentShowsInItsHour) {
  TempDir bin;
  if (!corvella::test::claude_bin(bin.path)) GTEST_SKIP() << "Claude Code is not installed (npm ci)";
  run_to_end({(bin.path / "claude").string(), "-p", "say hi"}, work.path, logs.path / "claude.out");
  ASSERT_FALSE(fs::is_empty(home.path / ".claude/projects"));
  // Claude Code's input_tokens (1200) plus the cache writes (0) are new; the cache reads come again.
  EXPECT_EQ(sums(burn("claude")), "1200/34/800");
  EXPECT_EQ(sums(burn("codex")), "0/0/0");
  // Nothing was written since: the next scan reads no file again.
  EXPECT_EQ(scan_cli_usage(app->seen_cache, "claude", home.path, *app->store, {}).files_read, 0u);

  // A second question in another folder is one more file and one more use.
  TempDir other;
  run_to_end({(bin.path / "claude").string(), "-p", "say hi again"}, other.path, logs.path / "claude2.out");
  auto second = scan_cli_usage(app->seen_cache, "claude", home.path, *app->store, {});
  EXPECT_EQ(second.files_read, 1u);
  EXPECT_EQ(sums(burn("claude")), "2400/68/1600");
}

TEST_F(Burn, WhatCodexSpentAndItsWeeklyWindow) {
  auto codex = codex_program();
  if (!codex) GTEST_SKIP() << "Codex is not installed (set CORVELLA_CODEX to its program)";
  fs::create_directories(home.path / ".codex");
  // Without the last three settings Codex 0.169 looks up github.com, api.github.com and chatgpt.com at
  // start (its plugin sync, update check and analytics); with them it reaches only the fake.
  corvella::test::write_file(home.path / ".codex/config.toml",
                             "model = \"gpt-5.5\"\nmodel_provider = \"fake\"\ncheck_for_update_on_startup = false\n"
                             "[model_providers.fake]\nname = \"fake\"\nbase_url = \"" + fake.url() +
                                 "/v1\"\nenv_key = \"OPENAI_API_KEY\"\nwire_api = \"responses\"\n"
                                 "[features]\nplugins = false\n[analytics]\nenabled = false\n");
  run_to_end({codex->string(), "exec", "--skip-git-repo-check", "say hi"}, work.path, logs.path / "codex.out");
  // Codex's input_tokens count the cached ones too: 1200 - 800 are new.
  EXPECT_EQ(sums(burn("codex")), "400/34/800");
  EXPECT_EQ(sums(burn("claude")), "0/0/0");
  EXPECT_EQ(scan_cli_usage(app->seen_cache, "codex", home.path, *app->store, {}).files_read, 0u);
  // The mark is the weekly window's, from "secondary"; the 5-hour one under "primary" makes none.
  std::vector<LimitSample> marks;
  for (const auto& [file, seen] : *app->seen_cache.map) marks.insert(marks.end(), seen.marks.begin(), seen.marks.end());
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].used, 42.0);
  EXPECT_EQ(marks[0].resets, 1799300000);
}
