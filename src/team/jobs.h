#pragma once
// Team jobs: the job and task records, the program's job list, the JSON snapshot the pages see and the
// update step through which every change of a job reaches them with the "team" event.
//
// Jobs live in memory only, for the run. Lock order: the list's lock before a job's lock; nothing takes
// the list's lock while it holds a job's. A job's lock is held only to read or record fields and to hand
// the snapshot to the shell, never across a model call, a git or check process or a wait.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands.h"
#include "core/shell.h"
#include "util/json.h"
#include "util/result.h"
#include "util/stop.h"

namespace corvella::team {

using TeamClock = std::chrono::steady_clock;

// Usage of one role ("planner", "worker", "reviewer") in one job.
struct RoleTally {
  std::uint64_t n = 0;  // usage reports booked
  std::uint64_t tin = 0;
  std::uint64_t tout = 0;
  double usd = 0;
};

struct TeamTask {
  std::string id;
  std::string title;
  std::string brief;
  std::vector<std::string> files;  // relative to the job's folder
  std::vector<std::string> depends_on;
  std::string tier = "code";          // "think", "code" or "quick"
  std::optional<std::string> check;   // one of the folder's allowed command names
  std::string status = "waiting";
  std::string company;
  std::string model;
  bool paid = false;
  std::uint64_t tin = 0;
  std::uint64_t tout = 0;
  double usd = 0;
  std::int64_t started = 0;  // ms since 1970
  std::int64_t ended = 0;
  std::string note;
  std::string pane;
  std::string branch;
  std::string worktree;
  std::vector<std::string> moved;
  bool fix = false;
  std::uint32_t round = 0;
};

struct TeamJob {
  std::string id;          // a random version-4 UUID
  std::string short_name;  // names the job's branches and copy folders
  std::string text;
  std::filesystem::path folder;
  std::string branch;
  std::string base;  // the commit the task copies start from
  std::string state = "planning";
  std::string error;
  std::vector<TeamTask> tasks;
  std::string verdict;
  std::vector<std::string> notes;
  std::vector<std::string> merged;
  std::optional<TeamClock::time_point> sent_at;  // the last send through the update step
  std::map<std::string, RoleTally, std::less<>> roles;
  std::set<std::string, std::less<>> used_up;  // companies whose plan ran out during this job
  std::map<std::string, StopRef, std::less<>> task_stops;
  std::map<std::string, std::filesystem::path, std::less<>> copies;
  StopRef stop = std::make_shared<StopHandle>();
  std::uint64_t checks = 0;
  bool finishing = false;  // a team_finish runs: a second one at the same time is refused
};

// A job as everything shares it: the record behind its own lock.
struct SharedJob {
  std::mutex lock;
  TeamJob job;
};
using JobRef = std::shared_ptr<SharedJob>;

// The program's jobs in the order of their making; appended to, never shortened.
struct TeamJobs {
  std::mutex lock;
  std::vector<JobRef> jobs;
};
TeamJobs& team_jobs();

// The job's name in branch and copy names: up to three runs of two or more ASCII letters or digits from
// the text, lower-cased and joined by "-" ("job" when there are none), then "-" and four random hex digits.
std::string team_short_name(std::string_view text);

// A short name for `text` that no job in the list has: four random digits keep two jobs of the same
// words apart only mostly, so a name in use is drawn again, short_name_draws times at most. Past that
// the list is full of these words, and git tells of the one branch left.
constexpr int short_name_draws = 16;
std::string free_short_name(std::string_view text);

// A new job in "planning" with a fresh id, a short name no job in the list has, and a stop signal. Not
// in the list yet.
JobRef make_team_job(std::string text, std::filesystem::path folder, std::string branch, std::string base);

void add_team_job(JobRef job);
Result<JobRef> find_team_job(std::string_view id);
inline constexpr const char* no_such_job_text = "That team job is not there any more";

// The snapshot the pages see, "now" last. The caller holds the job's lock.
json::object team_task_view(const TeamTask& task);
json::object team_job_view(const TeamJob& job);
// Every job's snapshot in list order.
json::array team_job_list();

// Sends {"job": snapshot} now, as team_plan does for a new job; the caller holds the job's lock.
void send_team_job(Shell& shell, const TeamJob& job);
// Sends {"end": {"pane", "error"}} after a helper's answer in that pane.
void send_team_end(Shell& shell, std::string_view pane, std::string_view error);

// The update step: under the job's lock, makes the change, notes the time of the send and sends the
// whole job, so that a job's events leave in the order of its changes.
// `now` stands in for the clock, which is otherwise read under the lock.
void update_team_job(SharedJob& job, Shell& shell, const std::function<void(TeamJob&)>& change,
                     std::optional<TeamClock::time_point> now = std::nullopt);

// For usage reports, which may come many times a second: the change is always made, the job is sent
// only when nothing was sent through the update step for more than 300 ms. True when it was sent.
inline constexpr std::chrono::milliseconds usage_send_gap{300};
bool update_team_job_limited(SharedJob& job, Shell& shell, const std::function<void(TeamJob&)>& change,
                             std::optional<TeamClock::time_point> now = std::nullopt);

// The `team_state` command: every job's snapshot.
asio::awaitable<Result<json::value>> team_state(Context& ctx);

}  // namespace corvella::team
