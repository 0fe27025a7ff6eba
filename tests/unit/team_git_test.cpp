// Team mode on real repositories: git's outputs and failures, our own repository variables and the
// repository's hooks kept out, a dropped call ending git; copies built on their dependencies (one that
// conflicts stops the build and leaves the copy registered); and team_plan's folder checks and the
// planner's prompt, with the planner's model scripted.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "projects/folders.h"
#include "projects/git_runner.h"
#include "rules/commands.h"
#include "team/git.h"
#include "team/planning.h"
#include "test_support.h"
#include "tools/tool_state.h"
#include "util/process.h"

namespace corvella::team {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

using test::alive;

// The world for tests of team_git, of task copies and of planning. The odd GIT_ variables are set
// before the constructor's body runs and stay for the whole test, so each call of team_git meets
// them. Tests that plan must first pick a folder.
struct World : ::testing::Test, test::GitHome {
  ScopedEnv global{"GIT_CONFIG_GLOBAL", nullptr};
  // Must never reach a run: each would point git at another repository than the one asked for.
  ScopedEnv dir{"GIT_DIR", "/nonexistent"};
  ScopedEnv work_tree{"GIT_WORK_TREE", "/nonexistent"};
  ScopedEnv index{"GIT_INDEX_FILE", "/nonexistent/index"};
  Runtime runtime{2, 2};
  HeadlessShell shell;
  AppHandle handle = std::make_shared<Application>(shell, runtime, true);
  std::shared_ptr<App> app = std::make_shared<App>();
  fs::path repo = root / "work" / "app";

  World() {
    fs::create_directories(home);
    app->store = std::make_shared<Store>(home);
    app->runtime = &runtime;
    repo_at(repo, {{"f.txt", "base\n"}});
  }


  // get() throws an exception from the coroutine again on the test thread, where gtest reports it,
  // and waits for the end even after the failure for lateness has been noted.
  template <class T>
  T run(asio::awaitable<T> work) {
    auto done = asio::co_spawn(runtime.io(), std::move(work), asio::use_future);
    if (done.wait_for(60s) != std::future_status::ready) ADD_FAILURE() << "no answer within 60 s";
    return done.get();
  }
  // Hands a git failure back as a value, so the tests can look at its error text.
  Result<std::string> team(const fs::path& folder, std::vector<std::string> args) {
    return run(team_git(runtime.io(), folder, std::move(args)));
  }

  // A job on the repository with tasks of these ids and dependencies, as planning leaves them.
  TeamContext job(std::vector<std::pair<std::string, std::vector<std::string>>> tasks) {
    // The job is not put in the list of team jobs, since these tests pass the context itself. Its
    // base is HEAD at this moment, so commits made earlier in the test are part of it.
    auto shared = make_team_job("Work on the app", repo, "main", git(repo, {"rev-parse", "HEAD"}));
    for (auto& [id, deps] : tasks) {
      TeamTask t;
      t.id = id;
      t.depends_on = deps;
      t.branch = "corvella/team-" + shared->job.short_name + "/" + id;
      shared->job.tasks.push_back(t);
    }
    return TeamContext{handle, app, shared, {}, {}};
  }
  // Replaces the whole settings file, so a second call forgets the folders of the first. Planning
  // accepts only folders named in this list.
  void pick(const std::vector<fs::path>& folders) {
    json::array list;
    for (const auto& f : folders) list.emplace_back(f.native());
    test::write_file(home / "settings.json", json::serialize(json::object{{"folders", list}}));
  }
  Result<json::value> plan(std::string text, const fs::path& folder, TeamAnswer answer = {}) {
    return run(start_team_plan(handle, app, std::move(text), folder.native(), std::move(answer)));
  }
  // The job's state once the planner has written it; the planner must end before the test's world does.
  std::string planned_state(const json::value& made) {
    auto found = find_team_job(std::string(made.at("id").as_string())).value();
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard hold(found->lock);
        if (found->job.state != "planning") return found->job.state + ":" + found->job.error;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the planner did not end";
    std::abort();  // it would outlive the world it writes to
  }
  std::size_t events() {
    std::size_t n = 0;
    for (const auto& s : shell.sent()) n += s.event == "team";
    return n;
  }
  const TeamTask& task(const TeamContext& ctx, std::string_view id) {
    for (const auto& t : ctx.job->job.tasks)
      if (t.id == id) return t;
    throw std::logic_error("no such task");
  }
};

TEST_F(World, TeamGitOutputsAndFailures) {
  EXPECT_EQ(team(repo, {"rev-parse", "--abbrev-ref", "HEAD"}).value(), "main");
  EXPECT_EQ(team(repo, {"status", "--porcelain"}).value(), "");
  auto refused = team(repo, {"rev-parse", "--verify", "-q", "nothing-here"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "");  // quiet: neither output says a word
  refused = team(repo, {"checkout", "no-such-branch"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("no-such-branch"), std::string::npos) << refused.error();
  // A failure with nothing on standard error gives its standard output.
  test::write_file(repo / "f.txt", "changed\n");
  // --exit-code makes git diff fail when there are changes, while the summary still goes to
  // standard output. Git indents each line of it by one space; the expected text lacks the first
  // of these spaces but keeps the second line's, because the output is trimmed as a whole and not
  // line by line.
  refused = team(repo, {"diff", "--exit-code", "--stat"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "f.txt | 2 +-\n 1 file changed, 1 insertion(+), 1 deletion(-)");

  // Commits carry the fixed identity, whatever the user's settings.
  test::write_file(home / ".gitconfig", "[user]\n\tname = Own Name\n\temail = own@example.com\n");
  ASSERT_TRUE(team(repo, {"commit", "-q", "-am", "change"}));
  EXPECT_EQ(git(repo, {"log", "-1", "--format=%an <%ae>|%cn"}), "Corvella <team@corvella.invalid>|Corvella");

  // The folder does not exist, so no git can be found on the path. This holds until the test ends,
  // so anything that needs git has to come before it.
  ScopedEnv no_git{"PATH", (root / "empty").c_str()};
  EXPECT_EQ(team(repo, {"status"}).error(), "Git is not installed, so Team mode cannot run");
}

TEST_F(World, NoHookOfTheRepositoryRuns) {
  // A tracked hooks folder, as a worker could edit it in its copy.
  fs::create_directories(repo / ".husky");
  for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "pre-merge-commit", "post-merge"}) {
    test::write_file(repo / ".husky" / hook, "#!/bin/sh\necho " + std::string(hook) + " >> \"" +
                                                 (root / "ran").native() + "\"\n");
    fs::permissions(repo / ".husky" / hook, fs::perms::owner_all);
  }
  git(repo, {"config", "core.hooksPath", ".husky"});
  commit(repo, "hooks");
  ASSERT_TRUE(fs::exists(root / "ran")) << "the hooks must run for git itself, or the test shows nothing";
  fs::remove(root / "ran");

  // Plain git can do the checkouts in this test, because none of the five hooks runs on a
  // checkout.
  git(repo, {"checkout", "-q", "-b", "side"});
  test::write_file(repo / "side.txt", "s\n");
  ASSERT_TRUE(team(repo, {"add", "-A"}));
  ASSERT_TRUE(team(repo, {"commit", "-q", "-m", "side"}));
  git(repo, {"checkout", "-q", "main"});
  // This commit makes main and side part ways. Without it the merge would only move main forward,
  // make no commit and so give the merge hooks no occasion to run.
  test::write_file(repo / "main.txt", "m\n");
  ASSERT_TRUE(team(repo, {"add", "-A"}));
  ASSERT_TRUE(team(repo, {"commit", "-q", "-m", "main"}));
  ASSERT_TRUE(team(repo, {"merge", "-q", "--no-edit", "side"}));
  EXPECT_FALSE(fs::exists(root / "ran")) << test::read_file(root / "ran");
}

TEST_F(World, ADroppedCallEndsGitWithItsGroup) {
  fs::path pid_file = root / "pid";
  asio::cancellation_signal drop;
  std::atomic<bool> ended{false};
  Result<std::string> answer;
  // The call and the drop on one strand, as a cancellation must be: emitted from another thread while
  // the call still runs, before its first wait, it makes asio throw out of the runtime's thread.
  auto strand = asio::make_strand(runtime.io());
  // Git runs an alias that begins with "!" in a shell. The shell writes its own process id, and
  // exec turns it into the sleep under the same id. The file therefore names git's child and not
  // git, and its end shows that the whole group was ended.
  asio::co_spawn(strand,
                 team_git(runtime.io(), repo, {"-c", "alias.hang=!echo $$ > '" + pid_file.native() + "'; exec sleep 60", "hang"}),
                 asio::bind_cancellation_slot(drop.slot(), [&](const std::exception_ptr&, Result<std::string> r) {
                   // The answer is stored before the flag is set. The flag is atomic, so once the
                   // test thread sees it, it can read the answer without a lock.
                   answer = std::move(r);
                   ended = true;
                 }));
  // The drop has to meet a git that is really running, so wait up to 5 s for the child to write
  // its id.
  for (int i = 0; i < 500 && test::read_file(pid_file).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(test::read_file(pid_file).empty());
  asio::post(strand, [&] { drop.emit(asio::cancellation_type::terminal); });
  for (int i = 0; i < 300 && !ended; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ended) << "the dropped call went on waiting for git";
  EXPECT_FALSE(answer);
  pid_t pid = std::stoi(test::read_file(pid_file));
  for (int i = 0; i < 300 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(pid));
}

// Output past the caller's bound is never read: git (here an alias that writes without end) is ended
// there and the bound's first bytes are the answer.
TEST_F(World, OutputIsReadUpToTheCallersBoundOnly) {
  fs::path pid_file = root / "pid";
  auto start = std::chrono::steady_clock::now();
  // "line" with its line break is 5 bytes, so 10,000 bytes hold 2,000 whole lines, and trimming
  // the last break leaves 9,999. The range below allows for that. A cut answer counts as a success
  // although git was ended.
  auto cut = run(
      team_git(runtime.io(), repo,
               {"-c", "alias.flood=!echo $$ > '" + pid_file.native() + "'; exec yes line", "flood"}, 10'000));
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_LE(cut->size(), 10'000u);
  EXPECT_GE(cut->size(), 9'990u);
  EXPECT_TRUE(cut->starts_with("line\nline\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  pid_t pid = std::stoi(test::read_file(pid_file));
  for (int i = 0; i < 300 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(pid)) << "the writer outlived the cut";
  // Within the bound the whole output comes, as without one.
  EXPECT_EQ(run(team_git(runtime.io(), repo, {"rev-parse", "--abbrev-ref", "HEAD"}, 10'000)).value(), "main");
}

TEST_F(World, TaskCopiesOnTheirDependencies) {
  // "ghost" names no task and must be passed over. "all" takes its dependencies in the order
  // listed, so the conflict comes at y, after x and before z.
  auto ctx = job({{"x", {}}, {"y", {}}, {"z", {}}, {"after-x", {"x", "ghost"}}, {"all", {"x", "y", "z"}}});
  // x and y change the same line, so a copy that takes x first cannot take y.
  for (const char* id : {"x", "y", "z"}) {
    std::size_t before = events();
    auto made = run(make_task_copy(ctx, id));
    ASSERT_TRUE(made) << made.error();
    // The number of events shows how far the making of a copy got: one when git refuses the copy,
    // two when the copy is registered but a dependency conflicts, and three when the copy is
    // complete.
    EXPECT_EQ(events() - before, 3u) << id;
    // The copies lie beside the repository, in a folder named after it: for work/app that is
    // work/app-corvella. The path comes back in its canonical form, so the expected one must be
    // made canonical too.
    EXPECT_EQ(made->first, fs::canonical(root / "work" / "app-corvella" / ("team-" + ctx.job->job.short_name + "-" + id)));
    EXPECT_EQ(task(ctx, id).worktree, made->second);
    EXPECT_EQ(git(made->first, {"rev-parse", "--abbrev-ref", "HEAD"}), task(ctx, id).branch);
    test::write_file(made->first / (std::string(id) == "z" ? "z.txt" : "f.txt"), std::string(id) + "\n");
    ASSERT_TRUE(team(made->first, {"add", "-A"}));
    ASSERT_TRUE(team(made->first, {"commit", "-q", "-m", id})) << id;
  }

  // One dependency (and one that names no task): the copy holds x's work.
  auto after = run(make_task_copy(ctx, "after-x"));
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(test::read_file(after->first / "f.txt"), "x\n");
  EXPECT_EQ(task(ctx, "after-x").worktree, after->second);

  // Three, of which the second conflicts: x stays merged, y is aborted, z is never tried.
  std::size_t before = events();
  auto all = run(make_task_copy(ctx, "all"));
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().starts_with("This task could not be built on " + task(ctx, "y").branch + ": ")) << all.error();
  EXPECT_EQ(events() - before, 2u);
  fs::path copy = root / "work" / "app-corvella" / ("team-" + ctx.job->job.short_name + "-all");
  EXPECT_EQ(test::read_file(copy / "f.txt"), "x\n");
  EXPECT_FALSE(fs::exists(copy / "z.txt"));
  EXPECT_EQ(git(copy, {"status", "--porcelain"}), "");
  EXPECT_FALSE(projects::git_checked(copy, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}));
  // An empty worktree marks a task that has no copy to work in. The folder is still on the disk,
  // so it stays listed in copies and among the copy folders, where it can be found and taken away
  // later.
  EXPECT_TRUE(task(ctx, "all").worktree.empty());
  EXPECT_EQ(ctx.job->job.copies.at("all"), fs::canonical(copy));
  {
    auto& picked = team_copy_folders();
    std::lock_guard hold(picked.lock);
    EXPECT_TRUE(picked.folders.contains(fs::canonical(copy).native()));
  }

  // A second copy of a task is refused by git, and only the first event went out.
  before = events();
  // x already has its branch and its folder, so git refuses to make them again and the first copy
  // is left alone.
  auto again = run(make_task_copy(ctx, "x"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("The copy of the folder could not be made: ")) << again.error();
  EXPECT_EQ(events() - before, 1u);

  // Removing: a copy with uncommitted work stays, a clean one goes.
  fs::path x_copy = ctx.job->job.copies.at("x");
  // The file is tracked, so this counts as uncommitted work. The copy of z has all its work
  // committed and may go, as its branch keeps that work.
  test::write_file(x_copy / "f.txt", "dirty\n");
  EXPECT_FALSE(run(remove_task_copy(ctx, repo, x_copy)));
  EXPECT_TRUE(fs::exists(x_copy));
  ASSERT_TRUE(run(remove_task_copy(ctx, repo, ctx.job->job.copies.at("z"))));
  EXPECT_FALSE(fs::exists(ctx.job->job.copies.at("z")));
}

TEST_F(World, ACopiesFolderThatCannotBeMade) {
  // A plain file with the name of the copies folder makes creating that folder fail before git is
  // asked for anything. So no copy is recorded and only the first event goes out.
  test::write_file(root / "work" / "app-corvella", "a file where the folder belongs");
  auto ctx = job({{"a", {}}});
  auto made = run(make_task_copy(ctx, "a"));
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with("The copy of the folder could not be made: The folder for copies could not be made: "))
      << made.error();
  EXPECT_TRUE(ctx.job->job.copies.empty());
  EXPECT_EQ(events(), 1u);
}

TEST_F(World, TeamPlanRefusesBeforeMakingAJob) {
  fs::path sub = repo / "sub", plain = root / "plain", empty = root / "work" / "empty", detached = root / "work" / "det";
  fs::create_directories(sub);
  fs::create_directories(plain);
  fs::create_directories(empty);
  git(empty, {"init", "-q", "-b", "main"});
  fs::create_directories(detached);
  git(detached, {"init", "-q", "-b", "main"});
  test::write_file(detached / "a", "a");
  commit(detached, "a");
  git(detached, {"checkout", "-q", "--detach"});
  // All the odd folders are picked, so each case gets past that check and fails on its own fault.
  // root / "work" is left out on purpose: it exists but was not picked. The first case has neither
  // text nor folder and shows that the text is checked first.
  pick({repo, sub, plain, empty, detached});
  struct Case {
    std::string text;
    fs::path folder;
    std::string error;
  } cases[] = {
      {"   ", "", "Write the job first"},
      {" \n ", repo, "Write the job first"},
      {"Add it", "", "Pick a folder first"},
      {"Add it", root / "work", "Pick that folder again"},
      {"Add it", sub, "Pick the main folder of the git project, the one that holds the .git folder"},
      {"Add it", plain, "Team mode only works in a git folder. This one is not."},
      {"Add it", empty, "This git folder has no commit yet. Make one first."},
      {"Add it", detached, "Switch to a branch first. This folder is not on one."},
  };
  // The list of jobs does not belong to this fixture and may hold jobs of other tests, so its size
  // is compared and not expected to be zero.
  std::size_t jobs = team_job_list().size();
  for (const auto& c : cases) {
    auto r = plan(c.text, c.folder);
    ASSERT_FALSE(r) << c.folder;
    EXPECT_EQ(r.error(), c.error) << c.folder;
  }
  // Comes after the cases because several of them need git to find out what is wrong with the
  // folder.
  ScopedEnv no_git{"PATH", (root / "empty-bin").c_str()};
  auto r = plan("Add it", repo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Git is not installed, so Team mode cannot run");
  EXPECT_EQ(team_job_list().size(), jobs);
  EXPECT_EQ(events(), 0u);
}

TEST_F(World, ThePlannersPromptAndTheJobItLeaves) {
  // The rules text is cut at 5,000 characters: 4,999 times c and the é. As é takes two bytes, a
  // cut at 5,000 bytes would split it in half.
  test::write_file(repo / "CLAUDE.md", std::string(4999, 'c') + "\u00e9tail that is cut");
  test::write_file(repo / "AGENTS.md", "Agents: keep it short.");
  fs::create_directories(repo / "src");
  // The names run from file1000 to file1999, all with four digits, so sorting by name is sorting
  // by number. The list stops at 300 files: AGENTS.md, CLAUDE.md and f.txt take three places,
  // which leaves 297 for src, file1000 to file1296.
  for (int i = 0; i < 1000; ++i) test::write_file(repo / "src" / ("file" + std::to_string(1000 + i) + ".txt"), "x");
  commit(repo, "many");
  app->tools = std::make_shared<hub::ToolState>();
  app->tools->commands = std::make_shared<rules::CommandStore>(home);
  // "lint" is switched off, so it must be missing from the prompt and must also be refused when
  // the plan names it as a check.
  ASSERT_TRUE(rules::set_command_list(*app->tools->commands, repo,
                                      parse_json(R"([{"name":"test","run":"make test"},{"name":"build","run":"make"},)"
                                                 R"({"name":"lint","run":"make lint","on":false}])")
                                          ->as_array()));
  test::write_file(home / "models.json", R"([{"id":"claude","models":[{"id":"claude-opus-5","levels":["high"],"level":"high"}]}])");
  pick({repo});
  std::promise<std::string> prompt;
  auto asked = prompt.get_future();
  auto answer = [&](engines::Question q, engines::NewsFn news) -> asio::awaitable<json::object> {
    EXPECT_EQ(q.pick.model, "claude-opus-5");
    EXPECT_FALSE(q.folder);
    // The plan comes in two pieces, split in the middle of the JSON and with words around it, so
    // the pieces must be joined before the braces are looked for. "Setup DB" becomes the id
    // setup-db, and the dependency written as "setup_db" must end up as the same id.
    news(json::object{{"text", R"(Plan: {"tasks":[{"id":"Setup DB","brief":"tables","check":"build"},)"}});
    news(json::object{{"text", R"({"id":"ui","brief":"page","depends_on":["setup_db"],"check":"lint"}]} done)"}});
    // The planner runs on the runtime's threads, so the prompt reaches the test through the
    // promise. A promise takes one value only; a second question would throw here.
    prompt.set_value(q.messages.at(0).text);
    co_return json::object{};
  };
  auto made = plan("  Add a login page  ", repo, answer);
  ASSERT_TRUE(made) << made.error();
  // The answer shows the job as it was when planning began, so it has no tasks yet even though the
  // planner may be finished by the time it is read.
  EXPECT_EQ(made->at("state"), "planning");
  EXPECT_EQ(made->at("text"), "Add a login page");
  EXPECT_EQ(made->at("branch"), "main");
  EXPECT_TRUE(made->at("tasks").as_array().empty());
  EXPECT_EQ(planned_state(*made), "plan:");
  std::string p = asked.get();

  EXPECT_TRUE(p.starts_with("You plan work for a small team of AI helpers.")) << p.substr(0, 80);
  EXPECT_NE(p.find("\nCommands for check: test, build\n\nThe folder's own rules:\n" + std::string(4999, 'c') +
                   "\u00e9\n---\nAgents: keep it short.\n\nFiles in the folder:\nAGENTS.md\nCLAUDE.md\nf.txt\nsrc/file1000.txt\n"),
            std::string::npos);
  EXPECT_NE(p.find("src/file1296.txt\n\nThe job:\n<<<\nAdd a login page\n>>>"), std::string::npos);
  EXPECT_TRUE(p.ends_with("\n>>>"));
  EXPECT_EQ(p.find("src/file1297.txt"), std::string::npos) << "only the first 300 files are listed";

  auto found = find_team_job(std::string(made->at("id").as_string()));
  ASSERT_TRUE(found);
  std::lock_guard hold((*found)->lock);
  const TeamJob& j = (*found)->job;
  ASSERT_EQ(j.state, "plan") << j.error;
  ASSERT_EQ(j.tasks.size(), 2u);
  EXPECT_EQ(j.tasks[0].id, "setup-db");
  EXPECT_EQ(j.tasks[0].check.value_or(""), "build");
  EXPECT_FALSE(j.tasks[1].check) << "lint is switched off";
  EXPECT_EQ(j.tasks[1].depends_on, (std::vector<std::string>{"setup-db"}));
  EXPECT_EQ(j.tasks[1].pane, "team:" + j.id + ":ui");
  EXPECT_EQ(j.tasks[1].branch, "corvella/team-" + j.short_name + "/ui");
  // The name is made from the job's text, here without the word "a", and more follows the last
  // hyphen.
  EXPECT_TRUE(j.short_name.starts_with("add-login-page-"));
  EXPECT_EQ(j.base, git(repo, {"rev-parse", "HEAD"}));
  // The first event is the answer itself; the last is the plan.
  auto sent = shell.sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(to_json(sent.front().payload.at("job")), to_json(*made));
  EXPECT_EQ(sent.back().payload.at("job").at("state"), "plan");
}

TEST_F(World, RulesFilesThatCannotBeReadAreLeftOut) {
  // CLAUDE.md is a folder here and AGENTS.md is not valid UTF-8. Both are missing from the rules,
  // which then read "(none)", but their paths still appear in the list of files. No command store
  // is set up in this test, hence "none" for the checks.
  fs::create_directories(repo / "CLAUDE.md");
  test::write_file(repo / "CLAUDE.md" / "inside", "x");
  test::write_file(repo / "AGENTS.md", "\xff\xfe not text");
  commit(repo, "odd rules");
  test::write_file(home / "models.json", R"([{"id":"claude","models":[{"id":"claude-opus-5","levels":[],"level":"high"}]}])");
  pick({repo});
  std::promise<std::string> prompt;
  auto asked = prompt.get_future();
  auto answer = [&](engines::Question q, engines::NewsFn) -> asio::awaitable<json::object> {
    prompt.set_value(q.messages.at(0).text);
    // The prompt is all this test needs from the planner. Ending with an error saves it from
    // writing a plan, and the job must then carry that error word for word.
    co_return json::object{{"error", "done looking"}};
  };
  auto made = plan("Job", repo, answer);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(planned_state(*made), "failed:done looking");
  std::string p = asked.get();
  EXPECT_NE(p.find("\nCommands for check: none\n\nThe folder's own rules:\n(none)\n\nFiles in the folder:\n"
                   "AGENTS.md\nCLAUDE.md/inside\nf.txt\n\nThe job:"),
            std::string::npos)
      << p.substr(p.find("Commands for"));
}

TEST_F(World, APlannerAnswerThatIsNoPlanFailsTheJob) {
  pick({repo});
  struct Case {
    // What the scripted answer returns at its end. In the first case it ends without an error but
    // its text holds no plan; in the second its own error becomes the job's error.
    json::object end;
    std::string text;
    std::string error;
  } cases[] = {
      {json::object{}, "I cannot plan this.", "The planner did not answer with a plan"},
      {json::object{{"error", "Stopped"}}, "", "Stopped"},
  };
  test::write_file(home / "models.json", R"([{"id":"claude","models":[{"id":"claude-opus-5","levels":[],"level":"high"}]}])");
  for (const auto& c : cases) {
    // The answer refers to the loop's case, which it reads on another thread. Waiting in
    // planned_state() for the job to leave "planning" keeps the case alive while it is needed.
    auto answer = [&](engines::Question, engines::NewsFn news) -> asio::awaitable<json::object> {
      news(json::object{{"text", c.text}});
      co_return c.end;
    };
    auto made = plan("Job", repo, answer);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(planned_state(*made), "failed:" + c.error);
  }
}

}  // namespace
}  // namespace corvella::team
