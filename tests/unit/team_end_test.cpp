// The end of a team job on real repositories: the review of the done branches with a scripted reviewer,
// finishing (merging in dependency order, the refusals that keep the user's work, the copies and branches
// taken away), and stopping and cancelling.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "core/app_state.h"
#include "projects/folders.h"
#include "projects/git_runner.h"
#include "rules/commands.h"
#include "team/finish.h"
#include "team/git.h"
#include "team/review_team.h"
#include "team/stop.h"
#include "test_support.h"
#include "tools/tool_state.h"

#include "util/asio_frames.h"

namespace corvella::team {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

// The shape of one task given to job(). The default status lets {"a", {}} stand for a finished
// task without dependencies, while {"e", {}, "failed"} names its state. The fields are filled by
// position, so their order is part of how the tests are written.
struct Shape {
  std::string id;
  std::vector<std::string> depends_on;
  std::string status = "done";
};

// The world for the tests of a job's end. The members are built in the order they stand here:
// shell and runtime must come before handle, which is made from them, and repo needs root, which
// the GitHome base has set up before any member. The tests build a job with job(), give its tasks
// branches or copies, and then drive finish, review, stop or cancel.
struct End : ::testing::Test, test::GitHome {
  ScopedEnv global{"GIT_CONFIG_GLOBAL", nullptr};
  Runtime runtime{2, 2};
  HeadlessShell shell;
  AppHandle handle = std::make_shared<Application>(shell, runtime, true);
  std::shared_ptr<App> app = std::make_shared<App>();
  fs::path repo = root / "work" / "app";
  std::string base;

  End() {
    fs::create_directories(home);
    app->store = std::make_shared<Store>(home);
    app->runtime = &runtime;
    test::write_file(home / "models.json",
                     R"([{"id":"claude","models":[{"id":"claude-opus-5","levels":["high"],"level":"high"}]}])");
    repo_at(repo, {{"f.txt", "base\n"}});
    // Each job() takes this commit as its base and branch_with() starts its branches there. A test
    // that commits more to main before making its job has to read it again, as the hooks test
    // does.
    base = git(repo, {"rev-parse", "HEAD"});
  }

  // A branch from the base commit with one commit that writes `file`.
  void branch_with(const std::string& branch, const std::string& file, const std::string& body) {
    // Starting from base and not from main's tip keeps the branches independent, so two of them
    // that write the same file conflict when both are merged. The way back to main at the end
    // matters too: finishing refuses to merge while another branch is checked out.
    git(repo, {"checkout", "-q", "-b", branch, base});
    test::write_file(repo / file, body);
    commit(repo, branch);
    git(repo, {"checkout", "-q", "main"});
  }

  // Runs a coroutine on the runtime's threads while the test thread waits. Passing 60 s only
  // records a failure; get() still waits for the end, so work that refers to the test's objects
  // does not outlive the call. An exception from the coroutine is thrown again here, on the test
  // thread.
  template <class T>
  T run(asio::awaitable<T> work) {
    auto done = asio::co_spawn(runtime.io(), std::move(work), asio::use_future);
    if (done.wait_for(60s) != std::future_status::ready) ADD_FAILURE() << "no answer within 60 s";
    return done.get();
  }

  // A job in the list, as the run leaves it: the tasks' branches are named, nothing more.
  TeamContext job(const std::vector<Shape>& tasks, std::string state = "ready", std::string text = "Work on the app") {
    auto shared = make_team_job(std::move(text), repo, "main", base);
    for (const auto& s : tasks) {
      TeamTask t;
      t.id = s.id;
      t.title = "Title " + s.id;
      t.depends_on = s.depends_on;
      t.status = s.status;
      // The pane is the key under which a running answer's stop handle is kept in api_stops, so
      // the stopping test has to build the same "team:<job>:<task>" text to be found.
      t.pane = "team:" + shared->job.id + ":" + s.id;
      t.branch = "corvella/team-" + shared->job.short_name + "/" + s.id;
      shared->job.tasks.push_back(t);
    }
    shared->job.state = std::move(state);
    // Stopping and cancelling get an id and not the job itself, so the job must be in the list for
    // them to find it. No git branch is made here; a task whose branch no test creates is one that
    // git cannot show.
    add_team_job(shared);
    return TeamContext{handle, app, shared, {}, {}};
  }
  // Takes no lock and returns a reference into the job's vector, so use it only while nothing else
  // changes the tasks, and do not keep it past a push_back. An unknown id throws, which ends the
  // test at once.
  const TeamTask& task(const TeamContext& ctx, std::string_view id) {
    for (const auto& t : ctx.job->job.tasks)
      if (t.id == id) return t;
    throw std::logic_error("no such task");
  }
  // The task's real copy with one commit that writes `file`.
  fs::path work_in_copy(const TeamContext& ctx, const std::string& id, const std::string& file, const std::string& body) {
    // The copy is built on the branches of the task's dependencies, so those must have their
    // copies and commits first.
    auto made = run(make_task_copy(ctx, id));
    EXPECT_TRUE(made) << made.error();
    // EXPECT_TRUE does not leave the function, so this return is what keeps the lines below from
    // reading a result that holds an error.
    if (!made) return {};
    test::write_file(made->first / file, body);
    // Through team_git and not plain git, because team_git keeps the repository's hooks from
    // running. With plain git the commit would start them in the hooks test and spoil its check
    // that none ran.
    EXPECT_TRUE(run(team_git(runtime.io(), made->first, {"add", "-A"})));
    EXPECT_TRUE(run(team_git(runtime.io(), made->first, {"commit", "-q", "-m", id})));
    return made->first;
  }
  // Counts the "team" events since the shell was made. The tests compare the count before and
  // after a step, since earlier steps of the same test may have sent some already.
  std::size_t events() {
    std::size_t n = 0;
    for (const auto& s : shell.sent()) n += s.event == "team";
    return n;
  }
  Result<> finish(const TeamContext& ctx, std::string how) { return run(finish_team_job(ctx, std::move(how))); }
  std::string state(const TeamContext& ctx) {
    std::lock_guard hold(ctx.job->lock);
    return ctx.job->job.state;
  }
};

TEST_F(End, MergingInDependencyOrderWithoutHooksThenTheCopiesAndBranchesGo) {
  // A tracked hooks folder, as a worker could have written it: none of it may run at any step.
  fs::create_directories(repo / ".hooks");
  // Each hook adds its name to one file outside the repository, so the file's mere existence shows
  // that some hook ran and its text shows which.
  for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "pre-merge-commit", "post-merge", "post-checkout"}) {
    test::write_file(repo / ".hooks" / hook,
                     "#!/bin/sh\necho " + std::string(hook) + " >> \"" + (root / "ran").native() + "\"\n");
    fs::permissions(repo / ".hooks" / hook, fs::perms::owner_all);
  }
  git(repo, {"config", "core.hooksPath", ".hooks"});
  commit(repo, "hooks");
  ASSERT_TRUE(fs::exists(root / "ran")) << "the hooks must run for git itself, or the test shows nothing";
  fs::remove(root / "ran");
  // The hooks were committed after the fixture took its base. The job has to start from this
  // commit, so that the copies hold the hooks folder as well.
  base = git(repo, {"rev-parse", "HEAD"});

  // The text is 100 characters: é, "crit" and 95 times j. The merge messages keep the first 60,
  // which is é, "crit" and 55 j. As é takes two bytes, a cut at 60 bytes would leave only 54 j, so
  // the test tells characters from bytes.
  std::string text = "\u00e9crit" + std::string(95, 'j');
  // The waves are a, then c and d, then b. As b is listed before c but waits for it, merging in
  // list order would give a, b, c, d and not the expected a, c, d, b. The failed e must not be
  // merged at all.
  auto ctx = job({{"a", {}}, {"b", {"c"}}, {"c", {"a"}}, {"d", {"a"}}, {"e", {}, "failed"}}, "ready", text);
  // The copies are made in an order that puts dependencies first: c is built on a's commit and b
  // on c's, so b must come after c here although the job lists it earlier.
  for (const char* id : {"a", "c", "b", "d", "e"}) work_in_copy(ctx, id, std::string(id) + ".txt", std::string(id) + "\n");
  fs::path d_copy = ctx.job->job.copies.at("d");
  // The commit in d's copy holds "d\n"; this later edit stays uncommitted. So d's branch can be
  // merged while its copy has to stay, which gives the single note checked below.
  test::write_file(d_copy / "d.txt", "not committed\n");

  // A dirty tracked file refuses the merge before any merge, and stays as it was.
  test::write_file(repo / "f.txt", "mine\n");
  std::size_t before = events();
  auto refused = finish(ctx, "merge");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Your folder has changes that are not committed. Commit or put them away, then merge.");
  EXPECT_EQ(test::read_file(repo / "f.txt"), "mine\n");
  EXPECT_EQ(git(repo, {"log", "--merges", "--format=%s"}), "");
  EXPECT_EQ(events() - before, 1u);
  EXPECT_EQ(state(ctx), "ready");
  // Hooks are turned off for this checkout because it is the test's own step: the post-checkout
  // hook would write the file that must not exist at the end.
  git(repo, {"-c", "core.hooksPath=/dev/null", "checkout", "-q", "--", "f.txt"});
  test::write_file(repo / "scratch.txt", "untracked files are no risk to a merge");

  auto done = finish(ctx, "merge");
  ASSERT_TRUE(done) << done.error();
  std::string job60 = "\u00e9crit" + std::string(55, 'j');
  // The branch of a starts at main's own tip, so a plain merge would only move main forward and
  // leave no merge commit. The log shows one merge commit for each done task, and --reverse lists
  // them oldest first.
  EXPECT_EQ(git(repo, {"log", "--merges", "--reverse", "--format=%s"}),
            "Team: Title a (" + job60 + ")\nTeam: Title c (" + job60 + ")\nTeam: Title d (" + job60 +
                ")\nTeam: Title b (" + job60 + ")");
  for (const char* f : {"a.txt", "b.txt", "c.txt", "d.txt"}) EXPECT_TRUE(fs::exists(repo / f)) << f;
  EXPECT_FALSE(fs::exists(repo / "e.txt"));
  {
    std::lock_guard hold(ctx.job->lock);
    const TeamJob& j = ctx.job->job;
    EXPECT_EQ(j.state, "done");
    EXPECT_EQ(j.merged, (std::vector<std::string>{"a", "c", "d", "b"}));  // wave by wave
    ASSERT_EQ(j.notes.size(), 1u);
    EXPECT_EQ(j.notes[0], "The copy for Title d is still there, because it has changes that are not committed: " +
                              d_copy.native());
  }
  for (const char* id : {"a", "b", "c", "e"}) EXPECT_FALSE(fs::exists(ctx.job->job.copies.at(id))) << id;
  EXPECT_TRUE(fs::exists(d_copy));
  {
    // The set of copy folders has a lock of its own, apart from the job's. The loop covers d as
    // well: its folder stays on the disk, yet it is no longer in the set once the job has ended.
    auto& picked = team_copy_folders();
    std::lock_guard hold(picked.lock);
    for (const auto& [id, copy] : ctx.job->job.copies) EXPECT_FALSE(picked.folders.contains(copy.native())) << id;
  }
  // The merged branches are gone but the one still checked out in the copy that stayed; the failed
  // task's branch was never merged, so it stays.
  EXPECT_EQ(git(repo, {"branch", "--list", "corvella/*", "--format=%(refname:short)"}),
            task(ctx, "d").branch + "\n" + task(ctx, "e").branch);
  EXPECT_FALSE(fs::exists(root / "ran")) << test::read_file(root / "ran");

  // The job is "done" by now, and a finished job gets the same answer as one that still runs.
  auto again = finish(ctx, "merge");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "The team is not finished yet");
}

// A merge that fails is undone by itself, but the merges before it stay: in the first case x
// remains in main and in the merged list while y is refused. The job returns to "ready" in each
// case, so the user can put things right and finish again.
TEST_F(End, AMergeThatCannotBeMadeLeavesTheFolderAsItWas) {
  struct Case {
    std::string name;
    // Changes the repository between the making of the branches and the finish. It gets the job
    // because one case needs the name of x's branch.
    std::function<void(const TeamContext&)> arrange;
    std::string error;  // a "*" at its end: the error begins so
    std::vector<std::string> merged;
  } cases[] = {
      {"conflict on the second", [](const TeamContext&) {}, "Title y could not be merged: *", {"x"}},
      {"the user's own merge",
       [this](const TeamContext&) {
         // --no-commit leaves the merge open, with MERGE_HEAD set and mine.txt staged. The
         // expected error speaks of the open merge and not of uncommitted changes, so the open
         // merge is what the user hears about.
         branch_with("mine", "mine.txt", "m\n");
         git(repo, {"-c", "user.name=T", "-c", "user.email=t@example.com", "merge", "-q", "--no-ff", "--no-commit", "mine"});
       },
       std::string("Title x could not be merged: ") + own_merge_text + ". Nothing is left half merged. The branch *",
       {}},
      {"a switched branch", [this](const TeamContext&) { git(repo, {"checkout", "-q", "-b", "other"}); },
       "You switched to other. Switch back to main, then merge.", {}},
      {"a branch deleted by hand",
       [this](const TeamContext& ctx) { git(repo, {"branch", "-q", "-D", task(ctx, "x").branch}); },
       "Title x could not be merged: *", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = job({{"x", {}}, {"y", {}}, {"z", {}}});
    branch_with(task(ctx, "x").branch, "f.txt", "x\n");
    branch_with(task(ctx, "y").branch, "f.txt", "y\n");
    branch_with(task(ctx, "z").branch, "z.txt", "z\n");
    std::string head = git(repo, {"rev-parse", "HEAD"});
    // This has to follow the three branch_with() calls. Each of them ends with a checkout of main,
    // which would undo the switch to "other", and x's branch must exist before it can be deleted
    // by hand.
    c.arrange(ctx);
    // The value is the commit being merged, or an error when no merge is open. Comparing it before
    // and after covers both rules at once: "none" must stay "none", and the user's own merge must
    // keep the same commit.
    auto merge_head = projects::git_checked(repo, {"rev-parse", "-q", "--verify", "MERGE_HEAD"});
    auto r = finish(ctx, "merge");
    ASSERT_FALSE(r);
    if (c.error.ends_with('*'))
      EXPECT_TRUE(r.error().starts_with(c.error.substr(0, c.error.size() - 1))) << r.error();
    else
      EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(state(ctx), "ready");
    EXPECT_EQ(ctx.job->job.merged, c.merged);
    // Nothing of ours half merged, the user's own merge untouched, no branch deleted, z never tried.
    auto merge_head_after = projects::git_checked(repo, {"rev-parse", "-q", "--verify", "MERGE_HEAD"});
    EXPECT_EQ(merge_head.value_or("none"), merge_head_after.value_or("none"));
    EXPECT_EQ(git(repo, {"log", "--merges", "--format=%s"}).find("Title z"), std::string::npos);
    // x is left out because the last case deletes its branch itself.
    for (const char* id : {"y", "z"}) EXPECT_FALSE(git(repo, {"branch", "--list", task(ctx, id).branch}).empty()) << id;
    if (c.name == "conflict on the second") {
      EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
      EXPECT_EQ(git(repo, {"rev-list", "--count", head + "..HEAD"}), "2");  // x's commit and its merge
      EXPECT_TRUE(r.error().ends_with(". Nothing is left half merged. The branch " + task(ctx, "y").branch +
                                      " is still there."))
          << r.error();
    }
    // The repository as it was for the next case.
    if (merge_head) git(repo, {"merge", "--abort"});
    git(repo, {"checkout", "-q", "-f", "main"});
    git(repo, {"reset", "-q", "--hard", base});
    // The results are dropped because a branch may be missing: x's is deleted by hand in the last
    // case and "mine" is made in one case only. -D is needed since git refuses -d for branches
    // that are not merged.
    for (const char* id : {"x", "y", "z"}) (void)projects::git_checked(repo, {"branch", "-q", "-D", task(ctx, id).branch});
    (void)projects::git_checked(repo, {"branch", "-q", "-D", "mine"});
  }
}

TEST_F(End, FinishingRefusalsAndLeavingTheBranches) {
  // Only "ready" and "stopped" can be finished. A refusal still sends one event and leaves the
  // state as it was, whatever way of finishing was asked for.
  for (const char* s : {"planning", "plan", "running", "reviewing", "done", "cancelled"}) {
    auto ctx = job({{"a", {}}}, s);
    std::size_t before = events();
    auto r = finish(ctx, "leave");
    ASSERT_FALSE(r) << s;
    EXPECT_EQ(r.error(), "The team is not finished yet");
    EXPECT_EQ(events() - before, 1u) << s;
    EXPECT_EQ(state(ctx), s);
  }

  // An order that cannot be made would merge nothing: "merge" says why and changes nothing.
  auto loop = job({{"a", {}}, {"b", {"a"}}});
  // The copy is made before the loop is closed on the next line. With a already waiting for b,
  // making it would try to build on b's branch, which does not exist.
  work_in_copy(loop, "a", "a.txt", "a\n");
  loop.job->job.tasks[0].depends_on = {"b"};
  auto r = finish(loop, "merge");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The tasks wait for each other in a loop");
  EXPECT_EQ(state(loop), "ready");
  EXPECT_TRUE(fs::exists(loop.job->job.copies.at("a")));

  // Any other word leaves every branch, takes the copies away and ends the job, from "stopped" too.
  for (const char* how : {"leave", "", "Merge"}) {
    auto ctx = job({{"p", {}}, {"q", {"p"}}}, "stopped");
    fs::path copy = work_in_copy(ctx, "p", "p.txt", "p\n");
    ASSERT_TRUE(finish(ctx, how)) << how;
    EXPECT_EQ(state(ctx), "done");
    EXPECT_TRUE(ctx.job->job.merged.empty());
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(git(repo, {"branch", "--list", task(ctx, "p").branch}).empty());
    EXPECT_EQ(git(repo, {"log", "--merges", "--format=%s"}), "");
  }
}

// Two finishes of one job at once: one merges, the other is told the job is already being finished.
TEST_F(End, ASecondFinishWhileOneRunsIsRefused) {
  auto ctx = job({{"a", {}}, {"b", {}}});
  work_in_copy(ctx, "a", "a.txt", "a\n");
  work_in_copy(ctx, "b", "b.txt", "b\n");
  // Both calls are started before either is waited for. Which one gets the job first is not fixed,
  // so the test counts the refusals and does not ask which of the two was refused.
  auto first = asio::co_spawn(runtime.io(), finish_team_job(ctx, "merge"), asio::use_future);
  auto second = asio::co_spawn(runtime.io(), finish_team_job(ctx, "merge"), asio::use_future);
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  std::vector<Result<>> ends{first.get(), second.get()};
  std::size_t refused = 0;
  for (const auto& e : ends) {
    if (e) continue;
    ++refused;
    EXPECT_EQ(e.error(), "This team job is already being finished");
  }
  EXPECT_EQ(refused, 1u);
  EXPECT_EQ(state(ctx), "done");
  EXPECT_EQ(git(repo, {"rev-list", "--count", "--merges", "HEAD"}), "2") << "each task merged once";
}

// A task copy holding what git ignores (a local.env the user put there) is not taken away with it:
// it stays, and the job's note says why and names the file.
TEST_F(End, ATaskCopyWithIgnoredFilesStaysAndIsNamed) {
  auto ctx = job({{"a", {}}});
  // The ignore rule is committed, so the local.env written next does not show up in git's status.
  // Git itself sees such a copy as clean and would delete the file with it, so finishing has to
  // look for ignored files on its own.
  fs::path copy = work_in_copy(ctx, "a", ".gitignore", "local.env\n");
  test::write_file(copy / "local.env", "SECRET=1\n");
  ASSERT_TRUE(finish(ctx, "leave"));
  EXPECT_EQ(test::read_file(copy / "local.env"), "SECRET=1\n");
  std::lock_guard hold(ctx.job->lock);
  ASSERT_EQ(ctx.job->job.notes.size(), 1u);
  EXPECT_EQ(ctx.job->job.notes[0],
            "The copy for Title a is still there, because it holds files that git ignores, which "
            "would be lost with it (local.env): " +
                copy.native());
}

// The reviewer, scripted: what it was asked and what it answers.
struct Reviewer {
  std::string answer;
  std::string asked;
  int calls = 0;
  TeamAnswer fn() {
    return [this](engines::Question q, engines::NewsFn news) -> asio::awaitable<json::object> {
      ++calls;
      asked = q.messages.at(0).text;
      EXPECT_FALSE(q.folder);
      news(json::object{{"text", answer}});
      co_return json::object{};
    };
  }
};

TEST_F(End, TheReviewersAnswerReadFromItsBraces) {
  std::string fix = R"({"id":"f1","title":"Fix","brief":"Mend it."})";
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += (i ? "," : "") + std::string(R"({"id":"n)") + std::to_string(i) + R"(","brief":"b"})";
  // The review reads from the first "{" to the last "}". Words around one object do no harm, but
  // "{braces}" before it or a second object after it makes the span unreadable, and "} backwards
  // {" has no span at all. The verdict must be exactly "fixes": "Fixes" or "fixes " counts as
  // approval and its tasks are dropped. Of twelve fixes ten are kept, and a summary of 300
  // characters is cut to 200.
  struct Case {
    std::string answer;
    std::string error;  // empty: the review finishes
    std::string verdict;
    std::size_t fixes;
  } cases[] = {
      {"Looks fine to me.", "The reviewer did not answer", "", 0},
      {"} backwards {", "The reviewer did not answer", "", 0},
      {"I see {braces} here. {\"verdict\":\"approve\"}", "The review could not be read", "", 0},
      {R"({"verdict":"approve"} and {"verdict":"fixes"})", "The review could not be read", "", 0},
      {"Here:\n```json\n{\"verdict\":\"approve\",\"summary\":\"All there.\"}\n```", "", "approved. All there.", 0},
      {R"({"verdict":"approve"})", "", "approved. ", 0},
      {R"({"verdict":"Fixes","summary":"s","tasks":[)" + fix + "]}", "", "approved. s", 0},
      {R"({"verdict":"fixes ","summary":"s","tasks":[)" + fix + "]}", "", "approved. s", 0},
      {R"({"verdict":"fixes","summary":"s"})", "", "0 fixes asked for. s", 0},
      {R"({"verdict":"fixes","summary":"s","tasks":[]})", "", "0 fixes asked for. s", 0},
      {R"({"verdict":"fixes","summary":"s","tasks":[)" + fix + "]}", "", "1 fix asked for. s", 1},
      {R"({"verdict":"fixes","tasks":[)" + twelve + "]}", "", "10 fixes asked for. ", 10},
      {R"({"verdict":"approve","summary":")" + std::string(300, 's') + "\"}", "", "approved. " + std::string(200, 's'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 60));
    auto ctx = job({{"a", {}}});
    branch_with(task(ctx, "a").branch, "a.txt", "a\n");
    Reviewer reviewer{c.answer};
    ctx.answer = reviewer.fn();
    auto r = run(review_team(ctx));
    // One question per review, even when its answer cannot be read: a bad answer is reported and
    // not asked for again.
    EXPECT_EQ(reviewer.calls, 1);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(ctx.job->job.verdict, "");
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->size(), c.fixes);
    EXPECT_EQ(ctx.job->job.verdict, c.verdict);
  }
}

TEST_F(End, FixesAreRenamedTillFreeAndWaitForEveryReviewedTask) {
  // A fix may only name a check that the folder's command list holds. With "test" as its one
  // entry, the first fix keeps its check, while "rm -rf /" names no command and is dropped without
  // losing the fix.
  app->tools = std::make_shared<hub::ToolState>();
  app->tools->commands = std::make_shared<rules::CommandStore>(home);
  ASSERT_TRUE(rules::set_command_list(*app->tools->commands, repo,
                                      parse_json(R"([{"name":"test","run":"make test"}])")->as_array()));
  auto ctx = job({{"t1", {}}, {"a", {}}, {"gone", {}, "failed"}});
  branch_with(task(ctx, "t1").branch, "t.txt", "t\n");
  branch_with(task(ctx, "a").branch, "a.txt", "a\n");
  // The first fix wants t1, which a task has, and becomes fix1-t1. That takes the very name the
  // second one asks for, so the second becomes fix2-fix1-t1, and "new" is free and stays. The
  // depends_on in the answer is not used: each fix waits for the done tasks t1 and a, but not for
  // the failed one.
  Reviewer reviewer{R"({"verdict":"fixes","summary":"Two gaps.","tasks":[)"
                    R"({"id":"t1","brief":"one","depends_on":["fix1-t1"],"check":"test"},)"
                    R"({"id":"fix1-t1","brief":"two","check":"rm -rf /"},)"
                    R"({"id":"new","brief":"three","tier":"quick"}]})"};
  ctx.answer = reviewer.fn();
  auto r = run(review_team(ctx));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].id, "fix1-t1");
  EXPECT_EQ((*r)[1].id, "fix2-fix1-t1");
  EXPECT_EQ((*r)[2].id, "new");
  for (const auto& f : *r) {
    EXPECT_EQ(f.depends_on, (std::vector<std::string>{"t1", "a"})) << f.id;
    EXPECT_TRUE(f.fix);
    EXPECT_EQ(f.status, "waiting");
  }
  EXPECT_EQ((*r)[0].check.value_or(""), "test");
  EXPECT_FALSE((*r)[1].check);
  EXPECT_EQ((*r)[2].tier, "quick");
  EXPECT_EQ(ctx.job->job.verdict, "3 fixes asked for. Two gaps.");
  EXPECT_EQ(ctx.job->job.tasks.size(), 3u) << "the run appends the fixes, not the review";

  // The question: the instructions, the job, and only the done tasks' sections.
  const std::string& q = reviewer.asked;
  EXPECT_TRUE(q.starts_with("You review the work of a small team of AI helpers.")) << q.substr(0, 60);
  // The position is where the instructions end, so 497 is their length in bytes. Changing their
  // wording means changing this number too.
  EXPECT_EQ(q.find("\n\nThe job:\n<<<\nWork on the app\n>>>\n\nThe combined diff:\n\n=== Task t1: Title t1 ===\ndiff --git"),
            497u);
  EXPECT_NE(q.find("\n=== Task a: Title a ===\ndiff --git a/a.txt"), std::string::npos);
  EXPECT_EQ(q.find("=== Task gone"), std::string::npos);
}

TEST_F(End, TheDiffIsCutPerTaskAndOverall) {
  // "lost" counts as done, but no branch is made for it, so git has no diff to give.
  auto ctx = job({{"big", {}}, {"p1", {}}, {"p2", {}}, {"p3", {}}, {"p4", {}}, {"lost", {}}});
  // Whole lines of 100 bytes until the size is reached: 40,000 gives 400 lines and 25,000 gives
  // 250. In a diff each line gains a plus sign, so big's diff is well over the 30,000 characters
  // kept of one task.
  auto lines = [](char c, std::size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += std::string(99, c) + "\n";
    return s;
  };
  // 30,000 characters of the big one, then sections of about 25,000: the third passes the mark.
  branch_with(task(ctx, "big").branch, "big.txt", lines('b', 40'000));
  for (const char* id : {"p1", "p2", "p3", "p4"}) branch_with(task(ctx, id).branch, std::string(id) + ".txt", lines(id[1], 25'000));
  Reviewer reviewer{R"({"verdict":"fixes","tasks":[{"id":"f","brief":"b"}]})"};
  ctx.answer = reviewer.fn();
  auto r = run(review_team(ctx));
  ASSERT_TRUE(r) << r.error();
  const std::string& q = reviewer.asked;
  // The same diff as the review should ask for, so the cut can be compared character by character.
  // The header of p1 right after it shows that nothing else stands between the two sections.
  std::string big = git(repo, {"diff", base + "..." + task(ctx, "big").branch});
  ASSERT_GT(big.size(), 40'000u);
  EXPECT_NE(q.find("=== Task big: Title big ===\n" + big.substr(0, 30'000) + "\n\n=== Task p1"), std::string::npos);
  for (const char* id : {"p1", "p2", "p3"}) EXPECT_NE(q.find(std::string("=== Task ") + id + ":"), std::string::npos) << id;
  EXPECT_TRUE(q.ends_with("\n\n(more of the diff left out)\n"));
  EXPECT_EQ(q.find("=== Task p4:"), std::string::npos);
  ASSERT_EQ(r->size(), 1u);
  // A task left out of the diff, or whose branch git cannot show, is still one that the fixes build on.
  EXPECT_EQ(r->at(0).depends_on, (std::vector<std::string>{"big", "p1", "p2", "p3", "p4", "lost"}));

  // A branch git cannot show is an empty section; the review goes on.
  auto small = job({{"lost", {}}, {"ok", {}}});
  branch_with(task(small, "ok").branch, "ok.txt", "ok\n");
  small.answer = reviewer.fn();
  ASSERT_TRUE(run(review_team(small)));
  // Of the three line breaks, the first ends the header and the other two follow each section,
  // here an empty one.
  EXPECT_NE(reviewer.asked.find("\n=== Task lost: Title lost ===\n\n\n=== Task ok: Title ok ===\ndiff --git"),
            std::string::npos);
}

TEST_F(End, AReviewWithNothingDoneOrAStoppedJobAsksNoModel) {
  // With no done task there is nothing to review: the call succeeds without fixes and leaves the
  // earlier verdict alone.
  auto none = job({{"a", {}, "failed"}});
  none.job->job.verdict = "before";
  Reviewer reviewer{R"({"verdict":"approve"})"};
  none.answer = reviewer.fn();
  auto r = run(review_team(none));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(none.job->job.verdict, "before");

  auto stopped = job({{"a", {}}});
  // The branch gives this job something to review, so only the stop can be what keeps the model
  // from being asked.
  branch_with(task(stopped, "a").branch, "a.txt", "a\n");
  stopped.answer = reviewer.fn();
  stopped.job->job.stop->signal();
  r = run(review_team(stopped));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Stopped");
  EXPECT_EQ(reviewer.calls, 0);
}

TEST_F(End, AStopThatComesWhileTheModelAnswersEndsTheAnswer) {
  // A scripted answer that, like a real one, ends when its pane's answer is stopped.
  StopRef job_stop = std::make_shared<StopHandle>();
  std::atomic<bool> started{false};
  TeamAnswer slow = [&](engines::Question q, engines::NewsFn) -> asio::awaitable<json::object> {
    // The answer listens to its own handle, not to job_stop. The wrapper has to carry the stop
    // over by finding this handle under the question's pane. It is stored before started is set,
    // so the stop below cannot come too early to find it.
    auto mine = std::make_shared<StopHandle>();
    {
      std::lock_guard hold(app->api_stops_lock);
      app->api_stops.insert_or_assign(q.pane, mine);
    }
    started = true;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The bound ends the answer after some 3 s even if no stop arrives. The test wants the end
    // within 1 s of the signal, so an answer that merely ran out cannot pass for a stopped one.
    for (int i = 0; i < 3000 && !mine->signalled(); ++i) {
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return mine->signalled() ? json::object{{"error", "Stopped"}} : json::object{};
  };
  TeamAnswer watched = answer_until_stopped(app, slow, {job_stop});
  engines::Question q{"team:j:review", {}, {}, std::nullopt, false, {}};
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  auto done = asio::co_spawn(runtime.io(), watched(q, [](const json::value&) {}), asio::use_future);
  for (int i = 0; i < 2000 && !started; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(started);
  auto t0 = std::chrono::steady_clock::now();
  job_stop->signal();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(to_json(done.get()), R"({"error":"Stopped"})");
}

TEST_F(End, StoppingFiresTheSignalsOfWhatRunsAndCancellingOnlyAJobThatNeverRan) {
  auto ctx = job({{"w", {}, "working"}, {"c", {}, "checking"}, {"wait", {}, "waiting"}, {"d", {}, "done"}}, "running");
  std::string id = ctx.job->job.id;
  std::map<std::string, StopRef> task_stops, pane_stops;
  // Every task gets its handles, also the waiting and the finished one, so the test can see that
  // theirs are left alone.
  for (const char* t : {"w", "c", "wait", "d"}) {
    task_stops[t] = ctx.job->job.task_stops[t] = std::make_shared<StopHandle>();
    pane_stops[t] = app->api_stops["team:" + id + ":" + t] = std::make_shared<StopHandle>();
  }
  for (const char* p : {"plan", "review"}) pane_stops[p] = app->api_stops["team:" + id + ":" + p] = std::make_shared<StopHandle>();
  // Lists the fired handles in the map's sorted order, which is why the expected texts read "c w "
  // and "c plan review w " whatever the order of firing.
  auto fired = [](const std::map<std::string, StopRef>& m) {
    std::string out;
    for (const auto& [k, s] : m)
      if (s->signalled()) out += k + " ";
    return out;
  };
  std::size_t before = events();

  // A finished task, then one that runs: only its own signal and pane, and the helpers' panes.
  ASSERT_TRUE(stop_team_job(*app, id, std::string("d")));
  EXPECT_EQ(fired(task_stops), "");
  EXPECT_EQ(fired(pane_stops), "plan review ");
  ASSERT_TRUE(stop_team_job(*app, id, std::string("w")));
  EXPECT_EQ(fired(task_stops), "w ");
  EXPECT_FALSE(ctx.job->job.stop->signalled());

  // The second round shows that stopping twice succeeds and changes nothing more. Stopping the
  // whole job reaches the working and the checking task, but not the one that waits or is done.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(stop_team_job(*app, id, std::nullopt));
    EXPECT_TRUE(ctx.job->job.stop->signalled());
    EXPECT_EQ(fired(task_stops), "c w ");
    EXPECT_EQ(fired(pane_stops), "c plan review w ");
  }
  EXPECT_EQ(events(), before) << "a stop is recorded by the run, not by the command";
  EXPECT_EQ(state(ctx), "running");

  EXPECT_EQ(stop_team_job(*app, "no-such-job", std::nullopt).error(), "That team job is not there any more");
  EXPECT_EQ(cancel_team_job(shell, "no-such-job").error(), "That team job is not there any more");

  struct Case {
    std::string from, to;
  } cases[] = {{"plan", "cancelled"}, {"failed", "cancelled"}, {"planning", "planning"},
               {"running", "running"}, {"ready", "ready"},      {"done", "done"}};
  for (const auto& c : cases) {
    auto j = job({{"a", {}, "waiting"}}, c.from);
    before = events();
    // Cancelling succeeds even where it changes nothing; only the state and the events tell the
    // difference. From "plan" or "failed" it gives one event, from the other states none, and
    // repeating it adds no more.
    ASSERT_TRUE(cancel_team_job(shell, j.job->job.id));
    EXPECT_EQ(state(j), c.to);
    std::size_t expected = c.from == c.to ? 0u : 1u;
    EXPECT_EQ(events() - before, expected) << c.from;
    ASSERT_TRUE(cancel_team_job(shell, j.job->job.id));
    EXPECT_EQ(events() - before, expected) << "a second cancel: " << c.from;
  }
}

}  // namespace
}  // namespace corvella::team
