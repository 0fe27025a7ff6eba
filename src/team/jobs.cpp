/*
 * Keeps the program's team jobs in one shared list, gives new ones their id and short name, and
 * turns them into the JSON that pages receive. A job is built first and added to the list in a
 * separate step; from then on it can be found by its id. Functions that walk the list hold its
 * lock and take the jobs' locks one at a time inside it. The two update functions change a job and
 * emit its snapshot under one hold of the job's lock.
 */
#include "team/jobs.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "util/text.h"
#include "util/time.h"

namespace corvella::team {

namespace {

json::array text_array(const std::vector<std::string>& texts) {
  json::array out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

std::string new_uuid() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

void send(Shell& shell, const TeamJob& job) {
  json::object payload;
  payload["job"] = team_job_view(job);
  shell.emit("team", payload);
}

}  // namespace

// The list is built on the first call, which C++ makes thread-safe; its contents still need its
// lock.
TeamJobs& team_jobs() {
  static TeamJobs jobs;
  return jobs;
}

// "Fix a Login bug in the menu" gives "fix-login-bug-" and four hex digits: "a" is too short and
// uses up none of the three places, and reading stops after "bug".
std::string team_short_name(std::string_view text) {
  std::string name;
  int runs = 0;
  for (std::size_t i = 0; i < text.size() && runs < 3;) {
    // Bytes outside ASCII separate runs like spaces do, so "Größe" leaves just "gr": the final "e"
    // stands alone and is dropped.
    if (!is_ascii_alnum(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_ascii_alnum(text[end])) ++end;
    if (end - i >= 2) {
      if (runs++) name += '-';
      for (std::size_t k = i; k < end; ++k)
        name += static_cast<char>(text[k] >= 'A' && text[k] <= 'Z' ? text[k] - 'A' + 'a' : text[k]);
    }
    i = end;
  }
  if (name.empty()) name = "job";
  // Two jobs with the same words must not share branch names.
  std::string hex = new_uuid();
  return name + "-" + hex.substr(0, 4);
}

// Takes the list's lock and then each job's, so the caller must hold neither.
std::string free_short_name(std::string_view text) {
  auto in_use = [](std::string_view name) {
    auto& list = team_jobs();
    std::lock_guard hold(list.lock);
    for (const auto& shared : list.jobs) {
      std::lock_guard hold_job(shared->lock);
      if (shared->job.short_name == name) return true;
    }
    return false;
  };
  std::string name = team_short_name(text);
  // Counting starts at 1 because one name is already drawn. With 16 draws there are at most 15
  // tests, and the sixteenth name is returned untested.
  for (int k = 1; k < short_name_draws && in_use(name); ++k) name = team_short_name(text);
  return name;
}

JobRef make_team_job(std::string text, std::filesystem::path folder, std::string branch, std::string base) {
  auto shared = std::make_shared<SharedJob>();
  TeamJob& job = shared->job;
  job.id = new_uuid();
  // Must come before the next line, which moves `text` away.
  job.short_name = free_short_name(text);
  job.text = std::move(text);
  job.folder = std::move(folder);
  job.branch = std::move(branch);
  job.base = std::move(base);
  return shared;
}

void add_team_job(JobRef job) {
  auto& list = team_jobs();
  std::lock_guard hold(list.lock);
  list.jobs.push_back(std::move(job));
}

// Both locks are released on return. The shared pointer keeps the job alive, but the caller has to
// lock it again before reading or changing it.
Result<JobRef> find_team_job(std::string_view id) {
  auto& list = team_jobs();
  std::lock_guard hold(list.lock);
  for (const auto& shared : list.jobs) {
    std::lock_guard hold_job(shared->lock);
    if (shared->job.id == id) return shared;
  }
  return fail(no_such_job_text);
}

json::object team_task_view(const TeamTask& t) {
  json::object o;
  o["id"] = t.id;
  o["title"] = t.title;
  o["brief"] = t.brief;
  o["files"] = text_array(t.files);
  o["depends_on"] = text_array(t.depends_on);
  o["tier"] = t.tier;
  // A task without a check still gets the key, as null.
  if (t.check) o["check"] = *t.check;
  else o["check"] = nullptr;
  o["status"] = t.status;
  o["company"] = t.company;
  o["model"] = t.model;
  o["paid"] = t.paid;
  o["tin"] = t.tin;
  o["tout"] = t.tout;
  o["usd"] = t.usd;
  o["started"] = t.started;
  o["ended"] = t.ended;
  o["note"] = t.note;
  o["pane"] = t.pane;
  o["branch"] = t.branch;
  o["worktree"] = t.worktree;
  o["moved"] = text_array(t.moved);
  o["fix"] = t.fix;
  o["round"] = t.round;
  return o;
}

json::object team_job_view(const TeamJob& job) {
  json::object o;
  // Matches the 13 keys set below; it only saves regrowth, so a further key would still fit.
  o.reserve(13);
  o["id"] = job.id;
  o["text"] = job.text;
  // A native path can hold bytes that are not valid UTF-8, which JSON text has to be.
  o["folder"] = lossy_utf8(job.folder.native());
  o["branch"] = job.branch;
  o["state"] = job.state;
  o["error"] = job.error;
  json::array tasks;
  tasks.reserve(job.tasks.size());
  for (const auto& t : job.tasks) tasks.emplace_back(team_task_view(t));
  o["tasks"] = std::move(tasks);
  json::object roles;
  for (const auto& [name, tally] : job.roles) {
    json::object r;
    r["n"] = tally.n;
    r["tin"] = tally.tin;
    r["tout"] = tally.tout;
    r["usd"] = tally.usd;
    roles[name] = std::move(r);
  }
  o["roles"] = std::move(roles);
  o["checks"] = job.checks;
  o["verdict"] = job.verdict;
  o["notes"] = text_array(job.notes);
  o["merged"] = text_array(job.merged);
  o["now"] = now_ms();
  return o;
}

json::array team_job_list() {
  auto& list = team_jobs();
  std::lock_guard hold(list.lock);
  json::array out;
  out.reserve(list.jobs.size());
  for (const auto& shared : list.jobs) {
    std::lock_guard hold_job(shared->lock);
    out.emplace_back(team_job_view(shared->job));
  }
  return out;
}

void send_team_job(Shell& shell, const TeamJob& job) { send(shell, job); }

// Shares the "team" event with the job snapshots; the payload's key, "end" or "job", tells them
// apart.
void send_team_end(Shell& shell, std::string_view pane, std::string_view error) {
  json::object end;
  end["pane"] = pane;
  end["error"] = error;
  json::object payload;
  payload["end"] = std::move(end);
  shell.emit("team", payload);
}

// `change` runs with the job's lock held, and std::mutex is not recursive: a callback that locks
// this job again, or calls something that does, would hang.
void update_team_job(SharedJob& shared, Shell& shell, const std::function<void(TeamJob&)>& change,
                     std::optional<TeamClock::time_point> now) {
  std::lock_guard hold(shared.lock);
  change(shared.job);
  shared.job.sent_at = now.value_or(TeamClock::now());
  send(shell, shared.job);
}

bool update_team_job_limited(SharedJob& shared, Shell& shell, const std::function<void(TeamJob&)>& change,
                             std::optional<TeamClock::time_point> now) {
  std::lock_guard hold(shared.lock);
  change(shared.job);
  // Read under the lock, so that the times of the sends never go backwards.
  TeamClock::time_point at = now.value_or(TeamClock::now());
  auto& sent_at = shared.job.sent_at;
  // A send at 1000 ms holds back an update at 1300 ms and lets one at 1301 ms through. The
  // held-back change is already in the record, so the next snapshot carries it. A job with no send
  // noted yet goes out at once.
  if (sent_at && at - *sent_at <= usage_send_gap) return false;
  sent_at = at;
  send(shell, shared.job);
  return true;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> team_state(Context& ctx) {
  (void)ctx;
  co_return json::value(team_job_list());
}

}  // namespace corvella::team
