// The end of a team job with the real Claude Code as the reviewer against the loopback fake: two done
// tasks on real branches and copies, a reviewer that asks for one fix, the fix built on both, a dirty
// tracked file that refuses the merge, then three --no-ff merges in dependency order, the copies and
// branches gone, and no hook of the tracked hooks folder run at any step.
#include <gtest/gtest.h>

#include <future>

#include "core/app_state.h"
#include "core/application.h"
#include "core/engine_state.h"
#include "engines/claude_chat.h"
#include "peer_support.h"
#include "projects/folders.h"
#include "projects/git_runner.h"
#include "team/finish.h"
#include "team/git.h"
#include "team/review_team.h"
#include "test_support.h"
#include "tools/tool_state.h"

#include "util/asio_frames.h"

using namespace corvella;
using namespace std::chrono_literals;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;
namespace fs = std::filesystem;

namespace {

const char* const reviewer_script =
    R"({"turns":[{"match":{"body_contains":"You review the work of a small team"},"repeat":true,"text":[)"
    R"("The work is nearly there.\n```json\n{\"verdict\":\"fixes\",\"summary\":\"b forgets a.\",\"tasks\":[",)"
    R"("{\"id\":\"a\",\"title\":\"Join a and b\",\"brief\":\"Make b use a.\",\"files\":[\"b.txt\"],\"tier\":\"code\",\"check\":\"\"}]}\n```"]}]})";

class TeamEndClaude : public test::ClaudeApp {
 protected:
  TeamEndClaude() : ClaudeApp(reviewer_script, nullptr) {
    fs::copy_file(test::source_dir() / "tests/unit/fixtures/team/models_section.json", data.path / "models.json");
  }
  TempDir work_dir;
  ScopedEnv corvella_home{"CORVELLA_HOME", data.path.c_str()}, no_system{"GIT_CONFIG_NOSYSTEM", "1"};
  HeadlessShell shell;
  AppHandle handle = std::make_shared<Application>(shell, runtime, true);
  fs::path repo = fs::canonical(work_dir.path) / "app";

  std::string git(const fs::path& folder, const std::vector<std::string>& args) {
    auto out = projects::git_checked(folder, args);
    EXPECT_TRUE(out) << out.error();
    return out.value_or("");
  }
  template <class T>
  T run(asio::awaitable<T> work) {
    auto done = asio::co_spawn(runtime.io(), std::move(work), asio::use_future);
    if (done.wait_for(120s) != std::future_status::ready) ADD_FAILURE() << "no answer within 120 s";
    return done.get();
  }
  // The task's copy (built on its dependencies) with one commit, and the task done, as a worker leaves it.
  void work_on(const team::TeamContext& ctx, const std::string& id, const std::string& file, const std::string& body) {
    auto made = run(team::make_task_copy(ctx, id));
    ASSERT_TRUE(made) << made.error();
    test::write_file(made->first / file, body);
    ASSERT_TRUE(run(team::team_git(runtime.io(), made->first, {"add", "-A"})));
    ASSERT_TRUE(run(team::team_git(runtime.io(), made->first, {"commit", "-q", "-m", id})));
    std::lock_guard hold(ctx.job->lock);
    for (auto& t : ctx.job->job.tasks)
      if (t.id == id) t.status = "done";
  }
};

}  // namespace

TEST_F(TeamEndClaude, TheReviewersFixIsBuiltOnBothAndThreeMergesLand) {
  fs::create_directories(repo / ".hooks");
  fs::path mark = work_dir.path / "hook-ran";
  for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "pre-merge-commit", "post-merge", "post-checkout"}) {
    test::write_file(repo / ".hooks" / hook, "#!/bin/sh\necho " + std::string(hook) + " >> \"" + mark.native() + "\"\n");
    fs::permissions(repo / ".hooks" / hook, fs::perms::owner_all);
  }
  git(repo.parent_path(), {"init", "-q", "-b", "main", repo.native()});
  test::write_file(repo / "f.txt", "base\n");
  git(repo, {"add", "-A"});
  git(repo, {"-c", "core.hooksPath=/dev/null", "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "first"});
  git(repo, {"config", "core.hooksPath", ".hooks"});

  auto shared = team::make_team_job("Add a and b", repo, "main", git(repo, {"rev-parse", "HEAD"}));
  for (const char* id : {"a", "b"}) {
    team::TeamTask t;
    t.id = id;
    t.title = std::string("Make ") + id;
    t.pane = "team:" + shared->job.id + ":" + id;
    t.branch = "corvella/team-" + shared->job.short_name + "/" + id;
    shared->job.tasks.push_back(t);
  }
  shared->job.state = "reviewing";
  add_team_job(shared);
  team::TeamContext ctx{handle, app, shared, {}, {}};
  work_on(ctx, "a", "a.txt", "a\n");
  work_on(ctx, "b", "b.txt", "b\n");

  auto fixes = run(team::review_team(ctx));
  ASSERT_TRUE(fixes) << fixes.error();
  ASSERT_EQ(fixes->size(), 1u);
  team::TeamTask fix = fixes->front();
  EXPECT_EQ(fix.id, "fix1-a");
  EXPECT_EQ(fix.depends_on, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(fix.fix);
  EXPECT_EQ(shared->job.verdict, "1 fix asked for. b forgets a.");
  std::string asked;
  for (const auto& r : fake.requests()) asked += to_json(r);
  EXPECT_NE(asked.find("=== Task a: Make a ===\\ndiff --git a/a.txt"), std::string::npos);
  EXPECT_NE(asked.find("=== Task b: Make b ===\\ndiff --git a/b.txt"), std::string::npos);
  EXPECT_NE(shared->job.roles.at("reviewer").n, 0u);

  // The fix round, as the run does it: the fix on top of both.
  fix.pane = "team:" + shared->job.id + ":" + fix.id;
  fix.branch = "corvella/team-" + shared->job.short_name + "/" + fix.id;
  {
    std::lock_guard hold(shared->lock);
    shared->job.tasks.push_back(fix);
  }
  work_on(ctx, fix.id, "b.txt", "b uses a\n");
  fs::path fix_copy = shared->job.copies.at(fix.id);
  EXPECT_TRUE(fs::exists(fix_copy / "a.txt"));
  shared->job.state = "ready";

  test::write_file(repo / "f.txt", "not committed\n");
  auto refused = run(team::finish_team_job(ctx, "merge"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), team::uncommitted_folder_text);
  EXPECT_EQ(test::read_file(repo / "f.txt"), "not committed\n");
  git(repo, {"-c", "core.hooksPath=/dev/null", "checkout", "-q", "--", "f.txt"});

  auto done = run(team::finish_team_job(ctx, "merge"));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(git(repo, {"log", "--merges", "--first-parent", "--reverse", "--format=%s"}),
            "Team: Make a (Add a and b)\nTeam: Make b (Add a and b)\nTeam: Join a and b (Add a and b)");
  EXPECT_EQ(shared->job.merged, (std::vector<std::string>{"a", "b", "fix1-a"}));
  EXPECT_EQ(shared->job.state, "done");
  EXPECT_EQ(test::read_file(repo / "b.txt"), "b uses a\n");
  for (const auto& [id, copy] : shared->job.copies) EXPECT_FALSE(fs::exists(copy)) << id;
  EXPECT_EQ(git(repo, {"branch", "--list", "corvella/*"}), "");
  EXPECT_FALSE(fs::exists(mark)) << test::read_file(mark);
}
