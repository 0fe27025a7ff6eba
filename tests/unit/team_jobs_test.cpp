// Team jobs in memory: the snapshot with its key order, short names, the job list and its lookup, and
// the update step with its limited form for usage reports (on a fake clock, and from eight threads at
// once, where each job's events must leave in the order of its changes).
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <future>
#include <set>
#include <thread>

#include "core/application.h"
#include "core/commands.h"
#include "team/jobs.h"
#include "test_support.h"

namespace corvella::team {
namespace {

using namespace std::chrono_literals;

std::string keys(const json::object& o) {
  std::string out;
  for (const auto& [k, v] : o) out += (out.empty() ? "" : " ") + std::string(k);
  return out;
}

json::object without_now(json::object o) {
  o.erase("now");
  return o;
}

// The "team" payloads the shell was handed, in order.
std::vector<json::value> team_events(HeadlessShell& shell) {
  std::vector<json::value> out;
  for (auto& s : shell.sent())
    if (s.event == "team" && !s.target) out.push_back(s.payload);
  return out;
}

TEST(TeamJob, FirstSnapshotOfANewJob) {
  auto shared = make_team_job("Add dark mode", "/work/app", "main", "abc123");
  auto view = team_job_view(shared->job);
  EXPECT_EQ(keys(view), "id text folder branch state error tasks roles checks verdict notes merged now");
  EXPECT_EQ(to_json(without_now(view)),
            R"({"id":")" + shared->job.id +
                R"(","text":"Add dark mode","folder":"/work/app","branch":"main","state":"planning","error":"",)"
                R"("tasks":[],"roles":{},"checks":0,"verdict":"","notes":[],"merged":[]})");
  EXPECT_TRUE(RE2::FullMatch(shared->job.id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_FALSE(shared->job.sent_at);
  EXPECT_FALSE(shared->job.stop->signalled());
  EXPECT_GE(view.at("now").as_int64(), 1'700'000'000'000);

  // Two snapshots of the unchanged job differ in nothing but "now".
  std::this_thread::sleep_for(2ms);
  auto again = team_job_view(shared->job);
  EXPECT_EQ(to_json(without_now(again)), to_json(without_now(view)));
  EXPECT_GT(again.at("now").as_int64(), view.at("now").as_int64());
}

TEST(TeamJob, TaskAndRoleKeysInOrder) {
  auto shared = make_team_job("x", "/w/\xff" "bad", "main", "abc");
  TeamTask t;
  t.id = "a";
  t.brief = "b";
  shared->job.tasks.push_back(t);
  t.check = "build";
  t.id = "b";
  shared->job.tasks.push_back(t);
  shared->job.roles["planner"] = RoleTally{2, 30, 4, 0.5};
  auto view = team_job_view(shared->job);
  EXPECT_EQ(view.at("folder").as_string(), "/w/\uFFFDbad");
  const auto& task = view.at("tasks").as_array()[0].as_object();
  EXPECT_EQ(to_json(task),
            R"({"id":"a","title":"","brief":"b","files":[],"depends_on":[],"tier":"code","check":null,)"
            R"("status":"waiting","company":"","model":"","paid":false,"tin":0,"tout":0,"usd":0E0,"started":0,)"
            R"("ended":0,"note":"","pane":"","branch":"","worktree":"","moved":[],"fix":false,"round":0})");
  EXPECT_EQ(view.at("tasks").as_array()[1].at("check"), "build");
  EXPECT_EQ(to_json(view.at("roles")), R"({"planner":{"n":2,"tin":30,"tout":4,"usd":5E-1}})");
}

TEST(TeamJob, ShortNames) {
  struct Case {
    const char* text;
    const char* start;
  } cases[] = {
      {"Add dark mode to settings", "add-dark-mode-"},
      {"a b c", "job-"},
      {"Ünï çö", "job-"},
      {"", "job-"},
      // Non-ASCII letters split runs; one-character runs are passed over.
      {"fix x the-UI_Bug now", "fix-the-ui-"},
      {"héllo wörld 42", "llo-rld-42-"},
  };
  for (const auto& c : cases) {
    std::string name = team_short_name(c.text);
    EXPECT_TRUE(RE2::FullMatch(name, RE2::QuoteMeta(c.start) + "[0-9a-f]{4}")) << c.text << " gave " << name;
  }
  EXPECT_NE(team_short_name("same words here"), team_short_name("same words here"));
}

// A thousand jobs of the same words: four random digits alone would give two of them one name (and one
// branch) almost surely.
TEST(TeamJob, NoTwoJobsInTheListShareAShortName) {
  std::vector<JobRef> made;
  std::set<std::string> names;
  for (int i = 0; i < 1000; ++i) {
    made.push_back(make_team_job("Work on the app", "/f", "main", "1"));
    names.insert(made.back()->job.short_name);
    add_team_job(made.back());
  }
  EXPECT_EQ(names.size(), made.size());
  auto& list = team_jobs();
  std::lock_guard hold(list.lock);
  std::erase_if(list.jobs, [&](const JobRef& j) { return std::ranges::find(made, j) != made.end(); });
}

TEST(TeamJobList, LookupAndListingKeepEveryJobInOrder) {
  auto first = make_team_job("first", "/f", "main", "1");
  auto second = make_team_job("second", "/f", "main", "1");  // the same folder: a job of its own
  add_team_job(first);
  add_team_job(second);
  first->job.state = "done";

  for (std::string_view id : {std::string_view(), std::string_view("nope"), std::string_view(first->job.id).substr(1)}) {
    auto found = find_team_job(id);
    ASSERT_FALSE(found) << id;
    EXPECT_EQ(found.error(), "That team job is not there any more");
  }
  EXPECT_EQ(find_team_job(second->job.id).value(), second);
  EXPECT_EQ(find_team_job(first->job.id).value(), first);

  // Other tests in this program add jobs too: only the order of these two is known.
  auto list = team_job_list();
  std::vector<std::string> seen;
  for (const auto& j : list)
    if (auto id = j.at("id").as_string(); id == first->job.id || id == second->job.id) seen.emplace_back(j.at("state").as_string());
  EXPECT_EQ(seen, (std::vector<std::string>{"done", "planning"}));

  // The command answers the same listing.
  Runtime runtime{1, 1};
  HeadlessShell shell;
  auto app = std::make_shared<Application>(shell, runtime, true);
  std::promise<Result<json::value>> answer;
  auto got = answer.get_future();
  run_command(*find_command("team_state"), app,
              Call{"team_state", json::object(), "main", [&](Result<json::value> r) { answer.set_value(std::move(r)); }});
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  auto state = got.get();
  ASSERT_TRUE(state && state->is_array());
  EXPECT_EQ(state->as_array().size(), team_job_list().size());
}

TEST(TeamUpdate, UsageReportsAreSentAtMostEvery300ms) {
  HeadlessShell shell;
  auto shared = make_team_job("x", "/f", "main", "1");
  shared->job.tasks.push_back(TeamTask{.id = "a"});
  auto t0 = TeamClock::now();
  auto usage = [](TeamJob& j) {
    j.tasks[0].tin += 10;
    j.tasks[0].tout += 1;
    j.tasks[0].usd += 0.25;
  };
  struct Step {
    std::chrono::milliseconds at;
    bool limited;
    bool sent;
  } steps[] = {
      {0ms, true, true},      // nothing sent yet
      {100ms, true, false},   // within 300 ms of that send
      {300ms, true, false},   // exactly 300 ms is still within
      {400ms, true, true},
      {450ms, false, true},   // a status change is sent at once and shows the counts kept back
      {500ms, true, false},   // and it starts the 300 ms again
      {750ms, true, false},
      {751ms, true, true},
  };
  std::size_t expected = 0;
  for (const auto& s : steps) {
    bool sent = true;
    if (s.limited) sent = update_team_job_limited(*shared, shell, usage, t0 + s.at);
    else update_team_job(*shared, shell, [](TeamJob& j) { j.tasks[0].status = "working"; }, t0 + s.at);
    EXPECT_EQ(sent, s.sent) << s.at.count();
    if (s.sent) ++expected;
    auto events = team_events(shell);
    ASSERT_EQ(events.size(), expected) << s.at.count();
    if (s.sent) {
      // The event always carries the counts as they stand after the change.
      const auto& task = events.back().at("job").at("tasks").as_array()[0];
      EXPECT_EQ(task.at("tin").as_uint64(), shared->job.tasks[0].tin);
      EXPECT_EQ(task.at("usd").as_double(), shared->job.tasks[0].usd);
    }
  }
  EXPECT_EQ(shared->job.tasks[0].tin, 70u);
  ASSERT_TRUE(shared->job.sent_at);
  EXPECT_EQ(*shared->job.sent_at, t0 + 751ms);
}

TEST(TeamUpdate, EndPayload) {
  HeadlessShell shell;
  send_team_end(shell, "team:j:a", "");
  send_team_end(shell, "team:j:plan", "Stopped");
  auto events = team_events(shell);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(to_json(events[0]), R"({"end":{"pane":"team:j:a","error":""}})");
  EXPECT_EQ(to_json(events[1]), R"({"end":{"pane":"team:j:plan","error":"Stopped"}})");
}

// Eight threads change one job, through the update step (each bumps "checks") and through the limited
// update (each adds usage), on the real clock. The events must leave in the order of the changes, and
// each must be the whole job after its change: so "checks" rises by exactly one from one update-step
// event to the next, and the usage never falls.
TEST(TeamUpdate, EightWritersEventsLeaveInTheOrderOfTheChanges) {
  constexpr int writers = 8, rounds = 200;
  HeadlessShell shell;
  std::vector<json::value> events;
  shell.listen([&](const HeadlessShell::Sent& s) { events.push_back(s.payload); });
  auto shared = make_team_job("x", "/f", "main", "1");
  shared->job.tasks.push_back(TeamTask{.id = "a"});
  std::vector<std::thread> threads;
  std::atomic<int> limited_sent{0};
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        update_team_job(*shared, shell, [](TeamJob& j) { ++j.checks; });
        if (update_team_job_limited(*shared, shell, [](TeamJob& j) { ++j.tasks[0].tin; })) ++limited_sent;
      }
    });
  for (auto& t : threads) t.join();
  shell.listen(nullptr);

  ASSERT_EQ(events.size(), static_cast<std::size_t>(writers * rounds + limited_sent.load()));
  std::uint64_t checks = 0, tin = 0;
  for (const auto& e : events) {
    const auto& job = e.at("job").as_object();
    std::uint64_t c = job.at("checks").as_uint64();
    std::uint64_t u = job.at("tasks").as_array()[0].at("tin").as_uint64();
    EXPECT_TRUE(c == checks + 1 || c == checks) << c << " after " << checks;
    EXPECT_GE(u, tin);
    checks = c;
    tin = u;
  }
  EXPECT_EQ(checks, static_cast<std::uint64_t>(writers * rounds));
  EXPECT_EQ(shared->job.tasks[0].tin, static_cast<std::uint64_t>(writers * rounds));
}

}  // namespace
}  // namespace corvella::team
