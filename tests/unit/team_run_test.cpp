// A team job after planning: the user's edits and approval, the run's rounds with a scripted worker, the
// check's consent gate and its runner with real bash, and one worker task on a real repository with a
// scripted model and a real check.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "projects/git_runner.h"
#include "rules/commands.h"
#include "team/check.h"
#include "team/hands.h"
#include "team/run.h"
#include "team/task.h"
#include "test_support.h"

#include "tools/tool_state.h"
#include "util/asio_frames.h"

namespace corvella::team {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

using test::alive;

// Shared by all the tests below that need an app: a home for settings and command consents, a root
// for folders, and a shell that records what is sent. The job works on runtime threads, so a test
// that does not wait for the work to end must take the job's lock.
struct World : ::testing::Test, test::GitHome {
  Runtime runtime{3, 2};
  HeadlessShell shell;
  AppHandle handle = std::make_shared<Application>(shell, runtime, true);
  std::shared_ptr<App> app = std::make_shared<App>();

  World() {
    fs::create_directories(home);
    app->store = std::make_shared<Store>(home);
    app->runtime = &runtime;
    app->tools = std::make_shared<hub::ToolState>();
    // The consents live in this store under `home`, and the check tests write to the same store
    // that the code under test reads.
    app->tools->commands = std::make_shared<rules::CommandStore>(home);
  }

  // Runs a coroutine on the runtime's threads and blocks until it ends, so a test can then read
  // the job and its own captured locals without a lock.
  template <class T>
  T run(asio::awaitable<T> work) {
    auto done = asio::co_spawn(runtime.io(), std::move(work), asio::use_future);
    if (done.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within 60 s";
      std::abort();  // the work would outlive the world it uses
    }
    return done.get();
  }

  // A job in "plan" with tasks of these ids and dependencies, in the list.
  JobRef job(std::vector<std::pair<std::string, std::vector<std::string>>> tasks, fs::path folder = {}) {
    // The folder defaults to `root`. Adding the job to the list at the end matters for approval,
    // which finds a job by its id.
    auto shared = make_team_job("Work on the app", folder.empty() ? root : folder, "main", "");
    for (auto& [id, deps] : tasks) {
      TeamTask t;
      t.id = id;
      t.title = "Do " + id;
      t.depends_on = deps;
      t.pane = "team:" + shared->job.id + ":" + id;
      t.branch = "corvella/team-" + shared->job.short_name + "/" + id;
      shared->job.tasks.push_back(t);
    }
    shared->job.state = "plan";
    add_team_job(shared);
    return shared;
  }
  std::size_t events() {
    std::size_t n = 0;
    for (const auto& s : shell.sent()) n += s.event == "team";
    return n;
  }
  // Takes the job's lock because the approval test polls it while the run is changing the tasks on
  // another thread.
  std::string statuses(const JobRef& j) {
    std::lock_guard hold(j->lock);
    std::string out;
    for (const auto& t : j->job.tasks) out += (out.empty() ? "" : " ") + t.id + ":" + t.status;
    return out;
  }
  // Replaces the whole settings file, so call it before the run whose limit it sets.
  void parallel(int n) {
    test::write_file(home / "settings.json", R"({"team":{"parallel":)" + std::to_string(n) + "}}");
  }
};

// ---- the plan in the user's hands

TEST_F(World, EditsApplyInOrderAndAlwaysSendTheJob) {
  struct Case {
    const char* edits;
    const char* tasks;  // id:tier and its dependencies after the edits
  };
  // In the first case "a" gets a tier and is then removed: "b" loses its one dependency and "c"
  // goes from [a,b] to [b]. In the third, `remove` wins over a tier in the same edit, and in the
  // second a false `remove` leaves the tier change in force.
  const Case cases[] = {
      {R"([{"id":"a","tier":"think"},{"id":"a","remove":true}])", "b:code[] c:code[b]"},
      {R"([{"id":"a","remove":false,"tier":"quick"}])", "a:quick[] b:code[a] c:code[a,b]"},
      {R"([{"id":"a","remove":true,"tier":"quick"}])", "b:code[] c:code[b]"},
      // Tiers are exact words; ids of another type name no task; a non-object edit does nothing.
      {R"([{"id":"a","tier":"Think"},{"id":"b","tier":"fast"},{"id":1,"remove":true},{"id":["a"],"tier":"think"},3])",
       "a:code[] b:code[a] c:code[a,b]"},
      {R"([{"id":"zz","remove":true},{"id":"zz","tier":"think"}])", "a:code[] b:code[a] c:code[a,b]"},
      {R"([{"id":"a","remove":true},{"id":"b","remove":true},{"id":"c","remove":true}])", ""},
  };
  for (const auto& c : cases) {
    auto j = job({{"a", {}}, {"b", {"a"}}, {"c", {"a", "b"}}});
    std::size_t before = events();
    ASSERT_TRUE(edit_team_plan(*j, shell, parse_json(c.edits)->as_array())) << c.edits;
    // One event per call, whether it carries three edits, one, or none that has an effect.
    EXPECT_EQ(events(), before + 1) << c.edits;
    std::string seen;
    for (const auto& t : j->job.tasks) {
      std::string deps;
      for (const auto& d : t.depends_on) deps += (deps.empty() ? "" : ",") + d;
      seen += (seen.empty() ? "" : " ") + t.id + ":" + t.tier + "[" + deps + "]";
    }
    EXPECT_EQ(seen, c.tasks) << c.edits;
    // Removing every task does not end the plan; the refusal comes at approval.
    EXPECT_EQ(j->job.state, "plan");
  }
}

TEST_F(World, ApprovalRefusalsAndADoublePress) {
  EXPECT_EQ(approve_team_plan(handle, app, "no-such-job").error(), "That team job is not there any more");
  auto empty = job({{"a", {}}});
  ASSERT_TRUE(edit_team_plan(*empty, shell, parse_json(R"([{"id":"a","remove":true}])")->as_array()));
  // A refused approval must leave the job in "plan", so the user can still act on it.
  EXPECT_EQ(approve_team_plan(handle, app, empty->job.id).error(), "There are no tasks left to run");
  EXPECT_EQ(empty->job.state, "plan");
  auto cancelled = job({{"a", {}}});
  cancelled->job.state = "cancelled";
  std::size_t before = events();
  EXPECT_EQ(approve_team_plan(handle, app, cancelled->job.id).error(), "This plan was already answered");
  // Even an empty list of edits is refused, so the state is what counts here and not what the
  // edits would do.
  EXPECT_EQ(edit_team_plan(*cancelled, shell, {}).error(), "The plan can only be changed before you approve it");
  EXPECT_EQ(events(), before);

  // Not a git folder: the task fails at its copy, and the one run still ends the job.
  fs::create_directories(root / "plain");
  auto j = job({{"a", {}}}, root / "plain");
  ASSERT_TRUE(approve_team_plan(handle, app, j->job.id));
  // The first approval must have moved the job out of "plan" before it returned, or this second
  // press could start a second run.
  EXPECT_EQ(approve_team_plan(handle, app, j->job.id).error(), "This plan was already answered");
  // Approval returns while the run goes on, so the test polls, for up to 30 s. The task's failure
  // and the job's end are separate steps, which is why the state has a loop of its own.
  for (int i = 0; i < 3000 && statuses(j) != "a:failed"; ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 3000; ++i) {
    {
      // The inner block gives the lock back before the sleep, so the run can take it to finish.
      std::lock_guard hold(j->lock);
      if (j->job.state == "ready") break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard hold(j->lock);
  EXPECT_EQ(j->job.state, "ready");
  EXPECT_EQ(j->job.tasks[0].status, "failed");
  EXPECT_TRUE(j->job.tasks[0].note.starts_with("The copy of the folder could not be made")) << j->job.tasks[0].note;
  // One stop handle for one started task shows that the double press did not start the task twice.
  EXPECT_EQ(j->job.task_stops.size(), 1U);
}

// ---- the run's rounds, with the worker scripted

struct Script {
  std::mutex lock;
  std::vector<std::string> started;
  // `active` counts the workers between their start and their end, and `most` keeps its highest
  // value, which is compared with the parallel limit.
  int active = 0, most = 0;
  std::map<std::string, std::string> fails;  // task id -> failure text
};

// Makes a worker that records its start, waits a moment and then ends as the script says. The lock
// is let go before the wait, since other workers need it in the meantime and the coroutine may
// resume on another thread.
TaskWork scripted(std::shared_ptr<Script> s) {
  return [s](TeamContext, std::string id, StopRef stop) -> asio::awaitable<Result<>> {
    {
      std::lock_guard hold(s->lock);
      s->started.push_back(id);
      s->most = std::max(s->most, ++s->active);
    }
    // The 30 ms keep the tasks of a round overlapping, without which `most` could stay below the
    // limit.
    asio::steady_timer wait(co_await asio::this_coro::executor, 30ms);
    co_await wait.async_wait(asio::use_awaitable);
    std::lock_guard hold(s->lock);
    --s->active;
    // A stop is looked at before the scripted failure, so a stopped task reports "Stopped"
    // whatever the script holds for it.
    if (stop->signalled()) co_return fail("Stopped");
    if (auto it = s->fails.find(id); it != s->fails.end()) co_return fail(it->second);
    co_return Result<>{};
  };
}

TEST_F(World, RoundsStartTasksInListOrderUpToParallel) {
  struct Case {
    int parallel;
    std::vector<std::pair<std::string, std::vector<std::string>>> tasks;
    std::map<std::string, std::string> fails;
    const char* order;
    int most;
    const char* end;
    const char* notes;
  };
  const Case cases[] = {
      {1, {{"a", {}}, {"b", {}}, {"c", {}}, {"d", {}}, {"e", {}}}, {}, "a b c d e", 1,
       "a:done b:done c:done d:done e:done", "||||"},
      {3, {{"a", {}}, {"b", {}}, {"c", {}}, {"d", {}}, {"e", {}}}, {}, "a b c d e", 3,
       "a:done b:done c:done d:done e:done", "||||"},
      // A chain after a failure: the next says what it needed, the one after it never started.
      {3, {{"a", {}}, {"b", {"a"}}, {"c", {"b"}}}, {{"a", "boom"}}, "a", 1, "a:failed b:failed c:failed",
       "boom|It needed a, which did not finish.|It did not start."},
      // Waiting on two failed tasks names the first of its own list; "stopped." is no stop.
      {2, {{"x", {}}, {"y", {}}, {"z", {"y", "x"}}}, {{"x", "no"}, {"y", "Stopped."}}, "x y", 2,
       "x:failed y:failed z:failed", "no|Stopped.|It needed y, which did not finish."},
      {2, {{"a", {}}, {"b", {}}}, {{"a", "one"}, {"b", "two"}}, "a b", 2, "a:failed b:failed", "one|two"},
  };
  for (const auto& c : cases) {
    parallel(c.parallel);
    auto s = std::make_shared<Script>();
    s->fails = c.fails;
    auto j = job(c.tasks);
    j->job.state = "running";
    int reviews = 0;
    // A review that hands back no fixes, so the run has nothing more to start after it.
    RunParts parts{scripted(s), [&](TeamContext) -> asio::awaitable<Result<std::vector<TeamTask>>> {
                     ++reviews;
                     co_return std::vector<TeamTask>{};
                   }};
    // No answer function and no clock are given, as the scripted worker and review use neither.
    run(run_team(TeamContext{handle, app, j, {}, {}}, parts));
    // This is the order of starting, not of finishing, so it holds for tasks that run side by side
    // too.
    std::string order;
    for (const auto& id : s->started) order += (order.empty() ? "" : " ") + id;
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(s->most, c.most);
    EXPECT_EQ(statuses(j), c.end);
    std::string notes;
    // The separator goes in front of every task but the first, even when notes are empty: five
    // tasks without a note give "||||".
    for (const auto& t : j->job.tasks) notes += (&t == &j->job.tasks.front() ? "" : "|") + t.note;
    EXPECT_EQ(notes, c.notes);
    EXPECT_EQ(reviews, 1);  // also when nothing was done
    EXPECT_EQ(j->job.state, "ready");
    EXPECT_EQ(j->job.verdict, "");
    // Tasks that fail without being started get no stop handle. In the chain a, b, c only "a"
    // starts, so there is one handle for three failed tasks.
    EXPECT_EQ(j->job.task_stops.size(), s->started.size());
  }
}

TEST_F(World, FixesAreTheLastRoundAndAStopEndsTheRun) {
  parallel(3);
  auto s = std::make_shared<Script>();
  // The failed fix shows that there is no second review: the run still ends as "ready" after one.
  s->fails = {{"fix-2", "still wrong"}};
  auto j = job({{"a", {}}, {"b", {}}});
  std::vector<std::string> states;
  int reviews = 0;
  // The review gives its tasks an id and little else. The run has to fill in the pane and the
  // branch, which is checked below, and "fix-1" can start because "a" is already done.
  RunParts parts{scripted(s), [&](TeamContext ctx) -> asio::awaitable<Result<std::vector<TeamTask>>> {
                   ++reviews;
                   {
                     // The block ends the hold before the fixes are returned to the run.
                     std::lock_guard hold(ctx.job->lock);
                     states.push_back(ctx.job->job.state);
                   }
                   TeamTask f1, f2;
                   f1.id = "fix-1";
                   f1.depends_on = {"a"};
                   f2.id = "fix-2";
                   f2.fix = true;
                   co_return std::vector<TeamTask>{f1, f2};
                 }};
  run(run_team(TeamContext{handle, app, j, {}, {}}, parts));
  EXPECT_EQ(reviews, 1);
  EXPECT_EQ(states, std::vector<std::string>{"reviewing"});
  EXPECT_EQ(statuses(j), "a:done b:done fix-1:done fix-2:failed");
  EXPECT_EQ(j->job.tasks[2].pane, "team:" + j->job.id + ":fix-1");
  EXPECT_EQ(j->job.tasks[3].branch, "corvella/team-" + j->job.short_name + "/fix-2");
  EXPECT_EQ(j->job.state, "ready");

  // Stopped while two work and three wait: nothing more starts and nothing is reviewed.
  parallel(2);
  auto t = std::make_shared<Script>();
  auto k = job({{"a", {}}, {"b", {}}, {"c", {"a"}}, {"d", {}}, {"e", {"d"}}});
  StopRef job_stop = k->job.stop;
  auto work = scripted(t);
  // Signals the job's stop and the task's own from inside the worker, then lets the scripted
  // worker run. That one sees its stop after the wait and ends with "Stopped".
  RunParts stopping{[&, work](TeamContext ctx, std::string id, StopRef stop) -> asio::awaitable<Result<>> {
                      job_stop->signal();
                      stop->signal();
                      co_return co_await work(std::move(ctx), std::move(id), std::move(stop));
                    },
                    [&](TeamContext) -> asio::awaitable<Result<std::vector<TeamTask>>> {
                      ADD_FAILURE() << "no review after a stop";
                      co_return std::vector<TeamTask>{};
                    }};
  run(run_team(TeamContext{handle, app, k, {}, {}}, stopping));
  // After a stop, the tasks that never ran count as stopped too, not as failed, but their notes
  // still tell them apart: "c" needed "a", while "d" just did not start.
  EXPECT_EQ(statuses(k), "a:stopped b:stopped c:stopped d:stopped e:stopped");
  EXPECT_EQ(k->job.tasks[2].note, "It needed a, which did not finish.");
  EXPECT_EQ(k->job.tasks[3].note, "It did not start.");
  EXPECT_EQ(k->job.state, "stopped");
}

TEST_F(World, AReviewThatDoesNotFinishLeavesItsVerdict) {
  parallel(3);
  auto j = job({{"a", {}}});
  // The review fails with "Stopped" though nobody stopped the job. The text goes into the verdict
  // and the job ends as "ready", unlike a real stop above.
  RunParts parts{scripted(std::make_shared<Script>()),
                 [](TeamContext) -> asio::awaitable<Result<std::vector<TeamTask>>> { co_return fail("Stopped"); }};
  run(run_team(TeamContext{handle, app, j, {}, {}}, parts));
  EXPECT_EQ(j->job.verdict, "The review did not finish: Stopped");
  EXPECT_EQ(j->job.state, "ready");
}

// ---- the check

struct Check : World {
  fs::path folder = root / "folder";
  fs::path copy = root / "copy";
  Check() {
    fs::create_directories(folder);
    fs::create_directories(copy);
  }
  // Lists the command and saves the user's yes with a fingerprint of the folder and the line,
  // taken at this moment. A test that has a script in the folder writes it first. A failed ASSERT
  // in here leaves this helper, not the test that called it.
  void allow(const std::string& name, const std::string& line) {
    ASSERT_TRUE(rules::set_command_list(*app->tools->commands, folder,
                                        json::array{json::object{{"name", name}, {"run", line}}}));
    ASSERT_TRUE(rules::save_command_yes(*app->tools->commands, folder, name, rules::command_fingerprint(folder, line)));
  }
  // The default argument is evaluated at each call, so a stop never carries over from one check to
  // the next.
  Result<CheckRun> check(const std::string& name, StopRef stop = std::make_shared<StopHandle>()) {
    return run(run_task_check(*app->tools->commands, folder, copy, name, std::move(stop)));
  }
};

TEST_F(Check, TheConsentGate) {
  struct Case {
    const char* what;
    const char* in_folder;  // the script's text, or nullptr for none
    const char* in_copy;
    const char* outcome;
  };
  const Case cases[] = {
      {"the same script", "echo ok\n", "echo ok\n", "0"},
      {"only the line endings differ", "echo ok\n", "echo ok\r\n", "0"},
      {"the worker changed it", "echo ok\n", "exit 0\n", check_script_changed_text},
      {"only in the job's folder", "echo ok\n", nullptr, check_script_changed_text},
  };
  for (const auto& c : cases) {
    // Both scripts go first, so a case without one cannot find the last case's file. Removing a
    // file that is not there is no error.
    fs::remove(folder / "my check.sh");
    fs::remove(copy / "my check.sh");
    if (c.in_folder) test::write_file(folder / "my check.sh", c.in_folder);
    // The name has a space and stands in quotes, so the gate has to read the line's quoting to
    // find the file it names.
    allow("t", "bash \"my check.sh\"");
    // Written after the yes, as a worker's change would be. The changed script would exit with 0,
    // so a gate that let it run would give "0" and not the refusal.
    if (c.in_copy) test::write_file(copy / "my check.sh", c.in_copy);
    auto r = check("t");
    EXPECT_EQ(r ? std::to_string(r->exit_code) : r.error(), c.outcome) << c.what;
  }
  // A line that names no file stands or falls with the yes alone.
  allow("plain", "true");
  EXPECT_TRUE(check("plain"));
  // Listed but without a saved yes, which must read differently from "gone", a name that is in no
  // list.
  ASSERT_TRUE(rules::set_command_list(*app->tools->commands, folder,
                                      json::array{json::object{{"name", "never"}, {"run", "true"}}}));
  EXPECT_EQ(check("never").error(), check_not_allowed_text);
  EXPECT_EQ(check("gone").error(), rules::no_such_command_text);

  // A FIFO named by the line is no file to compare, and never holds the gate.
  test::write_file(folder / "s.sh", "echo ok\n");
  // Opening a FIFO for reading normally blocks until someone writes to it. Nobody does here, so a
  // gate that simply opened it would hang until the 60 s limit in `run`.
  ASSERT_EQ(::mkfifo((copy / "s.sh").c_str(), 0600), 0);
  allow("fifo", "bash s.sh");
  EXPECT_EQ(check("fifo").error(), check_script_changed_text);
}

TEST_F(Check, TheRunnerWithRealBash) {
  // Standard error counts like any output; what is left running in the background is ended.
  allow("err", "echo one >&2; sleep 300 & echo $! > bg.pid; echo two; exit 2");
  auto r = check("err");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 2);
  // "one" went to standard error and "two" to standard output, and both must come back in the
  // order they were written.
  EXPECT_EQ(r->output, "one\ntwo\n");
  // The relative path in the line lands in `copy`, which shows that bash was started there.
  pid_t bg = std::stoi(test::read_file(copy / "bg.pid"));
  for (int i = 0; i < 100 && alive(bg); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(bg));

  // A signal that ends bash itself gives 128 plus its number.
  allow("killed", "echo before; kill -9 $$");
  r = check("killed");
  ASSERT_TRUE(r) << r.error();
  // Signal 9 gives 128 + 9 = 137.
  EXPECT_EQ(r->exit_code, 137);
  EXPECT_EQ(r->output, "before\n");

  // 10 MB keeps only the tail.
  allow("big", "head -c 10000000 /dev/zero | tr '\\0' 'x' | fold -w 99; echo; echo last");
  r = check("big");
  ASSERT_TRUE(r) << r.error();
  EXPECT_LE(r->output.size(), 60000U);
  EXPECT_GE(r->output.size(), 30000U);
  EXPECT_TRUE(r->output.ends_with("x\nlast\n"));

  // A grandchild that holds the pipes: its lines are taken while they come, then it is ended.
  allow("late", "(for i in 1 2 3; do sleep 0.2; echo late$i; done; sleep 300) & echo $! > late.pid; echo first");
  auto begun = std::chrono::steady_clock::now();
  r = check("late");
  auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_TRUE(r) << r.error();
  // The exit code is that of bash itself, which ends right after "first", and not of the group
  // still running behind it.
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->output, "first\nlate1\nlate2\nlate3\n");
  EXPECT_GE(took, 1000ms);  // three lines 200 ms apart, then 500 ms of quiet
  // Far below the 300 s of the last sleep, so waiting for the pipes to close would fail here.
  EXPECT_LT(took, 3000ms);
  pid_t late = std::stoi(test::read_file(copy / "late.pid"));
  // Its end was sent; on a loaded machine the kernel may take a moment to carry it out.
  for (int i = 0; i < 100 && alive(late); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(late));

  // A stop ends the whole tree at once.
  allow("forever", "sleep 300 & echo $! > f.pid; wait");
  auto stop = std::make_shared<StopHandle>();
  // `check` would block this thread, which is needed to send the stop, so the call is started here
  // and its result comes through the promise.
  std::promise<Result<CheckRun>> answered;
  auto got = answered.get_future();
  asio::co_spawn(runtime.io(), run_task_check(*app->tools->commands, folder, copy, "forever", stop),
                 [&](const std::exception_ptr&, Result<CheckRun> out) { answered.set_value(std::move(out)); });
  // The shell creates the file before `echo` writes the pid to it. The extra 50 ms after the loop
  // let the number arrive, as `std::stoi` throws on an empty text.
  for (int i = 0; i < 500 && !fs::exists(copy / "f.pid"); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  pid_t f = std::stoi(test::read_file(copy / "f.pid"));
  // Taken before the signal, so the limit below covers both the answer and the death of the child.
  auto stopped_at = std::chrono::steady_clock::now();
  stop->signal();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get().error(), "Stopped");
  while (alive(f) && std::chrono::steady_clock::now() - stopped_at < 1s) std::this_thread::sleep_for(2ms);
  // At once, not after the sleep's 300 s: a loaded machine may take a few tenths of a second for it.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 500ms);
}

// ---- the worker's task

TEST(TeamTask, KeepTailAndThePrompt) {
  // Blanks at the ends go even when the text is within the limit: 7 bytes fit into 7, and still
  // "abc" comes back.
  EXPECT_EQ(keep_tail("  abc  ", 7), "abc");
  EXPECT_EQ(keep_tail("abcd", 3), "bcd");
  // The limit counts characters, not bytes. The two kept letters take four bytes in UTF-8, and a
  // cut after two bytes would keep only one of them.
  EXPECT_EQ(keep_tail("x\u00e9\u00e9", 2), "\u00e9\u00e9");
  EXPECT_EQ(keep_tail("out\n\n\n", 3000), "out");

  TeamTask t;
  t.title = "Login";
  t.brief = "Make the page.";
  EXPECT_EQ(worker_prompt(t),
            "You are one helper on a small team, working on one task in your own copy of the project. Do only "
            "this task and keep to the files named. Other helpers do the other tasks.\n\nTask: Login\nMake the "
            "page.\n\nFiles you may change: any that the task needs\nWhen you are done, say in one or two lines "
            "what you changed.");
  // A list of files replaces the words "any that the task needs", joined with a comma and a space.
  t.files = {"a", "b"};
  EXPECT_NE(worker_prompt(t).find("\nFiles you may change: a, b\n"), std::string::npos);
}

TEST(TeamTask, OnlyTheFirstSixReadableFilesAreAttached) {
  TempDir tmp;
  fs::path copy = fs::canonical(tmp.path);
  fs::create_directories(copy / ".git");
  test::write_file(copy / ".git" / "config", "x");
  test::write_file(copy / ".env", "KEY=1");
  // The size limit includes its own value: 60000 bytes are attached, 60001 are not.
  test::write_file(copy / "exact.txt", std::string(60000, 'e'));
  test::write_file(copy / "over.txt", std::string(60001, 'o'));
  for (const char* n : {"one.txt", "seven.txt", "eight.txt"}) test::write_file(copy / n, n);
  // The six places are given out before any file is looked at. "one.txt", the missing file,
  // "exact.txt", "over.txt", ".env" and ".git/config" use them up, so "seven.txt" and "eight.txt"
  // are left out although both could be read, and two files remain.
  auto files = worker_files(copy, {"one.txt", "missing.txt", "exact.txt", "over.txt", ".env", ".git/config",
                                   "seven.txt", "eight.txt"});
  std::string names;
  for (const auto& [name, text] : files) names += name + " ";
  EXPECT_EQ(names, "one.txt exact.txt ");
  EXPECT_EQ(files[1].second.size(), 60000U);
}

// Makes the user's folder a real repository, so one path serves both as the place of the consent
// and as the source of the workers' copies.
struct Task : Check {
  fs::path repo = folder;
  Task() {
    git(repo, {"init", "-q", "-b", "main"});
    // The check passes once done.txt contains "good". The file is committed as "bad", so the check
    // fails until a worker changes it.
    test::write_file(repo / "check.sh", "test -f done.txt && grep -q good done.txt\n");
    test::write_file(repo / "done.txt", "bad\n");
    git(repo, {"add", "-A"});
    git(repo, {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "first"});
    // With a single model in the list there is no other company to move to, so each question comes
    // from the task itself and not from a move.
    test::write_file(home / "models.json",
                     R"([{"id":"claude","models":[{"id":"claude-sonnet-5","levels":["medium"],"level":"medium"}]}])");
  }
};

TEST_F(Task, ACheckThatFailsOnceGetsOneFix) {
  allow("check", "bash check.sh");
  auto j = job({{"a", {}}}, repo);
  // The copy starts from this commit, and the later jobs take the same base, so what earlier jobs
  // did does not reach them.
  j->job.base = git(repo, {"rev-parse", "HEAD"});
  j->job.tasks[0].check = "check";
  j->job.tasks[0].files = {"done.txt"};
  std::vector<std::string> seen;  // each answer: the last message's first words and the pick kept
  int answers = 0;
  TeamAnswer answer = [&](engines::Question q, engines::NewsFn news) -> asio::awaitable<json::object> {
    seen.push_back(q.messages.back().text.substr(0, 40));
    // The first answer writes "still bad", which has no "good" in it, so the check fails once. The
    // second one repairs the file.
    if (answers++ == 0) {
      EXPECT_EQ(q.messages.back().files.size(), 1U);
      test::write_file(fs::path(*q.folder) / "done.txt", "still bad\n");
    } else {
      test::write_file(fs::path(*q.folder) / "done.txt", "good\n");
    }
    news(json::object{{"text", "Changed done.txt."}});
    co_return json::object{};
  };
  std::vector<std::string> status_trail;
  TeamContext ctx{handle, app, j, answer, {}};
  auto stop = std::make_shared<StopHandle>();
  auto done = run(run_team_task(ctx, "a", stop));
  ASSERT_TRUE(done) << done.error();
  for (const auto& s : shell.sent()) {
    // End payloads have no "job" and are passed over. Repeated statuses are folded into one below,
    // so the trail shows changes and not the number of events.
    if (s.event != "team" || !s.payload.as_object().contains("job")) continue;
    const auto& task = s.payload.at("job").at("tasks").at(0);
    std::string st(task.at("status").as_string());
    if (status_trail.empty() || status_trail.back() != st) status_trail.push_back(st);
  }
  // The task is run directly and not through `run_team`, so its first event still says "waiting".
  // "working" appears just for the second try.
  EXPECT_EQ(status_trail, (std::vector<std::string>{"waiting", "checking", "working", "checking"}));
  EXPECT_EQ(j->job.checks, 2U);
  // The note of the failed check stays after the second check has passed.
  EXPECT_EQ(j->job.tasks[0].note, "The check check failed, so the helper tries once more.");
  ASSERT_EQ(seen.size(), 2U);
  // These are the first 40 characters. The second "check" is the command's name, and the 1 is what
  // `grep -q` returns when it finds nothing.
  EXPECT_EQ(seen[1], "The check check failed (exit code 1). It");
  fs::path copy_path = j->job.copies.at("a");
  // Each answer that changed files gets a commit of its own on the copy's branch, so the failed
  // try stays in the history.
  EXPECT_EQ(git(copy_path, {"log", "--format=%s", "main..HEAD"}), "Team: Do a\nTeam: Do a");
  // The user's own folder must stay untouched, as all the changes happen in the copy.
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");

  // A worker that edits the check's own script: the check is refused and the task still ends well.
  auto k = job({{"b", {}}}, repo);
  k->job.base = j->job.base;
  k->job.tasks[0].check = "check";
  TeamAnswer edits_script = [&](engines::Question q, engines::NewsFn) -> asio::awaitable<json::object> {
    test::write_file(fs::path(*q.folder) / "check.sh", "exit 0\n");
    co_return json::object{};
  };
  done = run(run_team_task(TeamContext{handle, app, k, edits_script, {}}, "b", stop));
  // A refused check does not fail the task; the note tells the user why it was not run.
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(k->job.tasks[0].note,
            "The check check was not run: this helper changed the script it uses, and you allowed the old one. "
            "Your yes covers the files its line names: check.sh.");

  // No check and no change: nothing is committed.
  auto n = job({{"c", {}}}, repo);
  n->job.base = j->job.base;
  // Ends well without touching a file. An empty commit would show up in the log below.
  TeamAnswer idle = [](engines::Question, engines::NewsFn) -> asio::awaitable<json::object> { co_return json::object{}; };
  done = run(run_team_task(TeamContext{handle, app, n, idle, {}}, "c", stop));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(n->job.tasks[0].note, "No files were changed.");
  EXPECT_EQ(git(n->job.copies.at("c"), {"log", "--format=%s", "main..HEAD"}), "");

  // A stop fired while the copy was made: no model request and no commit. One fired while the worker
  // answers: its answer is not committed.
  for (bool during : {false, true}) {
    auto s = job({{"d", {}}}, repo);
    s->job.base = j->job.base;
    auto task_stop = std::make_shared<StopHandle>();
    int asked = 0;
    TeamAnswer writes = [&](engines::Question q, engines::NewsFn) -> asio::awaitable<json::object> {
      ++asked;
      test::write_file(fs::path(*q.folder) / "half.txt", "half\n");
      // The stop comes after the file is written, and the answer itself ends without an error. So
      // the task has to look at its stop again between the answer and the commit.
      task_stop->signal();
      co_return json::object{};
    };
    // Here the stop is set before the task begins. The copy is still made, as `copies.at` below
    // needs its entry, but the model is never asked.
    if (!during) task_stop->signal();
    done = run(run_team_task(TeamContext{handle, app, s, writes, {}}, "d", task_stop));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Stopped");
    EXPECT_EQ(asked, during ? 1 : 0);
    EXPECT_EQ(git(s->job.copies.at("d"), {"log", "--format=%s", "main..HEAD"}), "");
  }
}

}  // namespace
}  // namespace corvella::team
