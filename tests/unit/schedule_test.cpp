// Scheduled prompts: the two records in both JSON forms with the reader's exact texts, the due times in
// local time across daylight-saving changes, and the commands' read-modify-writes on a real store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <regex>
#include <thread>

#include "core/app_state.h"
#include "projects/folders.h"
#include "schedule/commands.h"
#include "schedule/due.h"
#include "schedule/records.h"
#include "test_support.h"

namespace corvella::schedule {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// The result is dereferenced without a check, so the text must be valid JSON; it suits literals in
// the tests and text the store has written.
json::value parse(std::string_view text) { return *parse_json(text); }

// The process's zone for one test; tzset makes the C library read TZ again.
struct Zone {
  ScopedEnv tz;
  // The member tz is initialised before the body runs, so tzset already sees the new TZ value.
  explicit Zone(const char* name) : tz("TZ", name) { tzset(); }
  ~Zone() { tzset(); }
  // One object stands for one change of the process-wide TZ variable, so it cannot be copied.
  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;
};

// timegm reads the fields as UTC whatever TZ says, so expected times do not depend on the zone
// under test. struct tm counts years from 1900 and months from 0: June 2025 is tm_year 125 and
// tm_mon 5.
std::int64_t utc(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  return timegm(&tm);
}

// Plain elapsed seconds. Adding `day` keeps the local clock time only where no daylight-saving
// change lies between, as in the June dates used with it below.
constexpr std::int64_t hour = 3600, day = 86400;

// ---- records

constexpr const char* minimal_task = R"({"name":"N","prompt":"P","pick":null,"when":{"kind":"daily","time":"09:00"}})";

// Reading checks types and integer widths, not meaning: `every` of 4294967295 and day 9 both read,
// and the ranges are left to save_task. In the array form the reported length is the position of
// the first element that is needed but absent. As an absent id takes a default, an empty array
// fails only at the name and reports 1, while three elements fail at the pick and report 3.
TEST(ScheduleRecords, ReaderTextsAndDefaults) {
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  } cases[] = {
      {minimal_task, ""},
      {R"({"name":"N","prompt":"P","pick":null,"when":{"kind":"daily","time":"09:00"},"on":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"name":"N","prompt":"P","pick":null,"when":{"kind":"daily","time":"09:00"},"made":5.0})",
       "invalid type: floating point `5.0`, expected i64"},
      {R"({"name":"N","prompt":"P","pick":null,"when":{"kind":"daily","time":"09:00"},"made":1e20})",
       "invalid type: floating point `1e20`, expected i64"},
      {R"({"name":"N","prompt":"P","pick":null,"when":{"kind":"daily","time":"09:00"},"last":1.5e-7})",
       "invalid type: floating point `1.5e-7`, expected i64"},
      {R"({"name":"N","prompt":"P","pick":null,"when":{"kind":"daily","time":"09:00"},"made":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"name":"N","prompt":"P","pick":null,"when":{"kind":"hours","time":"09:00","every":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"name":"N","prompt":"P","pick":null,"when":{"kind":"hours","time":"09:00","every":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"N","prompt":"P","pick":null,"when":{"kind":"hours","time":"09:00","every":4294967295,"day":9}})", ""},
      {R"({"name":"N","prompt":"P","pick":null,"when":{"kind":"daily","time":"09:00"},"folder":7})",
       "invalid type: integer `7`, expected a string"},
      {R"({"Name":"N","prompt":"P","pick":null,"when":{"kind":"daily","time":"09:00"}})", "missing field `name`"},
      {R"({"prompt":"P","pick":null})", "missing field `name`"},
      {R"({"name":"N","prompt":"P","when":{"kind":"daily","time":"09:00"}})", "missing field `pick`"},
      {R"({"name":"N","prompt":"P","pick":{},"when":{"kind":"daily"}})", "missing field `time`"},
      {R"({"name":"N","prompt":"P","pick":{},"when":"daily"})", "invalid type: string \"daily\", expected struct When"},
      // A bad value is met before the missing key is noticed.
      {R"({"on":1})", "invalid type: integer `1`, expected a boolean"},
      {R"(["","N","P",{"kind":"auto"},null,null,{"kind":"daily","time":"09:00"}])", ""},
      {R"(["","N","P"])", "invalid length 3, expected struct Task with 12 elements"},
      {R"(["","N","P",null,null,null,["daily","09:00"],true,false,0,null,null,1])",
       "invalid length 13, expected fewer elements in array"},
      {"[]", "invalid length 1, expected struct Task with 12 elements"},
      {R"(["","N","P",null,null,null,[]])", "invalid length 0, expected struct When with 5 elements"},
      {R"(["","N","P",null,null,null,["daily","09:00",null,null,null,null]])",
       "invalid length 6, expected fewer elements in array"},
      {"\"task\"", "invalid type: string \"task\", expected struct Task"},
      {"2.5", "invalid type: floating point `2.5`, expected struct Task"},
  };
  for (const auto& c : cases) {
    auto t = read_task(parse(c.json));
    if (c.error.empty()) {
      EXPECT_TRUE(t) << c.json << ": " << (t ? "" : t.error());
    } else {
      // ASSERT leaves the test here, so error() is not asked of a result that holds a task.
      ASSERT_FALSE(t) << c.json;
      EXPECT_EQ(t.error(), c.error) << c.json;
    }
  }
  // The same text comes from reading the rule alone as from reading it inside a task above, so the
  // outer reader passes the inner error on unchanged.
  EXPECT_EQ(read_when(parse("[]")).error(), "invalid length 0, expected struct When with 5 elements");

  // Seven elements end at the rule, the last one without a default; the five after it are filled
  // in as checked here.
  auto seven = read_task(parse(R"(["","N","P",{"kind":"auto"},null,null,{"kind":"daily","time":"09:00"}])"));
  ASSERT_TRUE(seven);
  EXPECT_TRUE(seven->on);
  EXPECT_FALSE(seven->done);
  EXPECT_EQ(seven->made, 0);
  EXPECT_EQ(seven->id, "");
  EXPECT_FALSE(seven->folder);
}

TEST(ScheduleRecords, WritesKeysInOrderAndReadsBackEqual) {
  // null folder is absent, "" is a present empty text, next is skipped, pick keeps its key order.
  auto t = read_task(parse(
      R"({"next":5,"ran":-3,"pick":{"model":"m","kind":"claude"},"folder":null,"project":"","when":{"day":2,"kind":"weekly","time":"07:15"},"prompt":"P","name":"N","id":"x","made":5,"last":null})"));
  ASSERT_TRUE(t) << t.error();
  // The output follows a fixed order although the input has its keys shuffled, and `on` and `done`
  // appear with their defaults although the input lacks them. The null `last` is left out like the
  // null folder, and the negative `ran` passes through.
  EXPECT_EQ(write_task_text(*t),
            R"({"id":"x","name":"N","prompt":"P","pick":{"model":"m","kind":"claude"},"project":"",)"
            R"("when":{"kind":"weekly","time":"07:15","day":2},"on":true,"done":false,"made":5,"ran":-3})");
  // The object and the text come from two separate functions, so a field added to one must be
  // added to the other for this to hold.
  EXPECT_EQ(json::value(task_json(*t)), parse(write_task_text(*t)));
  auto again = read_task(json::value(task_json(*t)));
  ASSERT_TRUE(again);
  // Comparing texts rather than values also catches a change in the order of keys.
  EXPECT_EQ(write_task_text(*again), write_task_text(*t));

  // Fields of the rule that are not set are left out when written, not stored as null.
  auto only_two = read_when(parse(R"({"kind":"daily","time":"09:00"})"));
  ASSERT_TRUE(only_two);
  EXPECT_EQ(json::value(write_when(*only_two)), parse(R"({"kind":"daily","time":"09:00"})"));
  // Unlike the folder, a null pick is written out: the reader demands the key and would answer
  // "missing field `pick`" for a task stored without it.
  auto null_pick = read_task(parse(minimal_task));
  EXPECT_EQ(task_json(*null_pick).at("pick"), json::value(nullptr));

  // One task that does not read spoils the whole list.
  auto list = read_task_list(parse(std::string("[") + minimal_task + "," + minimal_task +
                                   R"(,{"name":"N","prompt":"P","pick":null,"when":["daily","09:00"],"on":1}])"));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read_task_list(parse("{}")).error(), "invalid type: map, expected a sequence");
}

// ---- due times

TEST(ScheduleDue, TimeOfDay) {
  for (const char* good : {"09:00", "00:00", "23:59"}) EXPECT_TRUE(parse_time_of_day(good)) << good;
  // Several of these have the right length of five, such as "-1:00", "09:-1" and "ab:cd", so
  // length and colon alone do not decide: each of the other places must be a digit, and the
  // numbers must be within range.
  for (const char* bad : {"9:00", "09:0", "24:00", "12:60", "09.00", "09:00 ", "", "ab:cd", "-1:00", "09:-1"})
    EXPECT_FALSE(parse_time_of_day(bad)) << bad;
  EXPECT_EQ(parse_time_of_day("17:30"), (std::pair{17, 30}));
  // 2024 is a leap year, so 29 February exists. 2025-02-30 below has the right shape and still
  // fails, because the day is checked against the calendar.
  EXPECT_TRUE(parse_date("2024-02-29"));
  for (const char* bad : {"2025-02-30", "2025-13-01", "2025-00-10", "2025-1-01", "25-01-01", "2025/01/01"})
    EXPECT_FALSE(parse_date(bad)) << bad;
}

// Fills When by position, so the order here must match the order of its fields. Weekdays count
// from Monday as 0: 1 is Tuesday and 6 is Sunday.
When rule(std::string kind, std::string time, std::optional<std::string> date = {},
          std::optional<std::uint32_t> every = {}, std::optional<std::uint32_t> weekday = {}) {
  return {std::move(kind), std::move(time), std::move(date), every, weekday};
}

TEST(ScheduleDue, RunsInBerlinTime) {
  Zone berlin("Europe/Berlin");
  struct Case {
    const char* what;
    When when;
    // Both ends are UTC seconds, while the rule is in local time. Berlin is one hour ahead in
    // winter and two in summer, so 09:00 is 08:00 UTC on 29 March and 07:00 UTC a day later.
    std::int64_t from, to;
    std::vector<std::int64_t> runs;
  } cases[] = {
      // Spring forward 2025-03-30: 02:00 CET becomes 03:00 CEST; the 02:30 run moves to 03:30 CEST.
      {"gap", rule("daily", "02:30"), utc(2025, 3, 29, 12, 0), utc(2025, 3, 30, 12, 0), {utc(2025, 3, 30, 1, 30)}},
      // Fall back 2025-10-26: 03:00 CEST becomes 02:00 CET; 02:30 comes twice and runs at the first.
      {"fold", rule("daily", "02:30"), utc(2025, 10, 25, 12, 0), utc(2025, 10, 26, 12, 0), {utc(2025, 10, 26, 0, 30)}},
      // The wall-clock time holds across the change: 23 hours between the two runs.
      {"23 h", rule("daily", "09:00"), utc(2025, 3, 29, 0, 0), utc(2025, 3, 31, 0, 0),
       {utc(2025, 3, 29, 8, 0), utc(2025, 3, 30, 7, 0)}},
      // The skipped 02:30 lands on the 03:30 run: one run, not two.
      {"hours over the gap", rule("hours", "01:30", {}, 1), utc(2025, 3, 30, 0, 0), utc(2025, 3, 30, 2, 0),
       {utc(2025, 3, 30, 0, 30), utc(2025, 3, 30, 1, 30)}},
      {"every 5", rule("hours", "09:00", {}, 5), utc(2025, 6, 2, 0, 0), utc(2025, 6, 3, 0, 0),
       {utc(2025, 6, 2, 7, 0), utc(2025, 6, 2, 12, 0), utc(2025, 6, 2, 17, 0)}},
      {"every 12 at 13:00", rule("hours", "13:00", {}, 12), utc(2025, 6, 2, 0, 0), utc(2025, 6, 3, 0, 0),
       {utc(2025, 6, 2, 11, 0)}},
      // Times 60 this wraps in 32 bits and would run every 44 minutes.
      {"every 71582789", rule("hours", "13:00", {}, 71582789), utc(2025, 6, 2, 0, 0), utc(2025, 6, 3, 0, 0),
       {utc(2025, 6, 2, 11, 0)}},
      {"every 0 is every 1", rule("hours", "22:00", {}, 0), utc(2025, 6, 2, 0, 0), utc(2025, 6, 3, 0, 0),
       {utc(2025, 6, 2, 20, 0), utc(2025, 6, 2, 21, 0)}},
      {"once on its day", rule("once", "10:00", "2025-06-03"), utc(2025, 6, 1, 0, 0), utc(2025, 6, 9, 0, 0),
       {utc(2025, 6, 3, 8, 0)}},
      {"once on a day that is not", rule("once", "10:00", "2025-02-30"), utc(2025, 2, 1, 0, 0), utc(2025, 4, 1, 0, 0), {}},
      {"once without a day", rule("once", "10:00"), utc(2025, 6, 1, 0, 0), utc(2025, 6, 9, 0, 0), {}},
      {"weekly on Tuesday", rule("weekly", "08:00", {}, {}, 1), utc(2025, 6, 1, 0, 0), utc(2025, 6, 8, 0, 0),
       {utc(2025, 6, 3, 6, 0)}},
      {"weekly without a day", rule("weekly", "08:00"), utc(2025, 6, 1, 0, 0), utc(2025, 6, 15, 0, 0), {}},
      {"weekly on day 7", rule("weekly", "08:00", {}, {}, 7), utc(2025, 6, 1, 0, 0), utc(2025, 6, 15, 0, 0), {}},
      {"weekdays", rule("weekdays", "08:00"), utc(2025, 6, 6, 0, 0), utc(2025, 6, 10, 0, 0),  // Fri to Mon
       {utc(2025, 6, 6, 6, 0), utc(2025, 6, 9, 6, 0)}},
      {"Daily", rule("Daily", "09:00"), utc(2025, 6, 1, 0, 0), utc(2025, 6, 9, 0, 0), {}},
      {"9:00", rule("daily", "9:00"), utc(2025, 6, 1, 0, 0), utc(2025, 6, 9, 0, 0), {}},
      // The window is open at its start and closed at its end.
      {"ends at the run", rule("daily", "09:00"), utc(2025, 6, 1, 7, 0), utc(2025, 6, 2, 7, 0), {utc(2025, 6, 2, 7, 0)}},
      {"backwards", rule("daily", "09:00"), utc(2025, 6, 9, 0, 0), utc(2025, 6, 1, 0, 0), {}},
  };
  // An hourly rule starts again at its own time each local day and does not step past midnight.
  // Every 5 hours from 09:00 gives 09:00, 14:00 and 19:00, and the next step would be 24:00, so
  // the day ends there. A rule that does not make sense gives an empty list, not an error.
  for (const auto& c : cases) EXPECT_EQ(due_runs(c.when, c.from, c.to), c.runs) << c.what;

  // From 09:30 without `every`: every hour until midnight.
  auto hourly = due_runs(rule("hours", "09:30"), utc(2025, 6, 2, 0, 0), utc(2025, 6, 3, 0, 0));
  // 09:30 to 23:30 makes 15 runs. The window stays open until 02:00 local time on the next day, so
  // a 00:30 run carried over midnight would show up as a sixteenth.
  ASSERT_EQ(hourly.size(), 15u);
  EXPECT_EQ(hourly.front(), utc(2025, 6, 2, 7, 30));
  EXPECT_EQ(hourly.back(), utc(2025, 6, 2, 21, 30));
}

// A zone behind UTC, where the local date can be a day earlier than the UTC date. An offset
// applied with the wrong sign could not pass both this test and the Berlin one.
TEST(ScheduleDue, RunsInNewYorkTime) {
  Zone new_york("America/New_York");
  // 2025-03-09: 02:00 EST becomes 03:00 EDT. 2025-11-02: 02:00 EDT becomes 01:00 EST.
  EXPECT_EQ(due_runs(rule("daily", "02:30"), utc(2025, 3, 8, 12, 0), utc(2025, 3, 9, 12, 0)),
            (std::vector{utc(2025, 3, 9, 7, 30)}));
  // 01:30 comes twice on this day, at 05:30 UTC in EDT and at 06:30 UTC in EST; only the first
  // counts.
  EXPECT_EQ(due_runs(rule("daily", "01:30"), utc(2025, 11, 1, 12, 0), utc(2025, 11, 2, 12, 0)),
            (std::vector{utc(2025, 11, 2, 5, 30)}));
  EXPECT_EQ(due_runs(rule("daily", "09:00"), utc(2025, 11, 1, 12, 0), utc(2025, 11, 2, 15, 0)),
            (std::vector{utc(2025, 11, 1, 13, 0), utc(2025, 11, 2, 14, 0)}));  // 25 hours apart
  // The weekday is that of the local date: Sunday 1 June 23:30 EDT is already Monday 03:30 in UTC.
  // Sunday 15 June is missing because the window closes at 20:00 local time that evening.
  auto week = due_runs(rule("weekly", "23:30", {}, {}, 6), utc(2025, 6, 1, 0, 0), utc(2025, 6, 16, 0, 0));
  EXPECT_EQ(week, (std::vector{utc(2025, 6, 2, 3, 30), utc(2025, 6, 9, 3, 30)}));  // Sunday night, Monday in UTC
}

// ---- commands

// A store and an App of their own, a home folder for the folder check, and the zone set.
struct Schedule {
  TempDir tmp;
  // Members are set up in the order they are declared: canonical needs the directory to exist, and
  // the HOME value below needs root.
  fs::path root = fs::canonical(tmp.path);
  ScopedEnv home{"HOME", (root / "home").c_str()};
  ScopedEnv config{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv data{"XDG_DATA_HOME", nullptr};
  Zone zone{"Europe/Berlin"};
  // Declared last, so it is released first, while the zone, the environment and the directory are
  // still in place.
  std::shared_ptr<App> app = std::make_shared<App>();
  Schedule() {
    fs::create_directories(root / "home");
    // The store is opened on this directory in the next step, so it is made beforehand.
    fs::create_directories(root / "data");
    app->store = std::make_shared<Store>(root / "data");
  }
  Store& store() { return *app->store; }
  // Lets a test put bytes into the store's file, or look at them, without going through the
  // commands.
  fs::path file() { return section_path(store().folder, "schedule"); }

  // Gives a task whose prompt and pick pass the checks in save_task, so a test varies only what it
  // is about. An empty id asks for a new task. The times `made`, `last` and `ran` are left alone,
  // because the commands set them.
  static Task task(std::string name, When when, std::string id = "") {
    Task t;
    t.id = std::move(id);
    t.name = std::move(name);
    t.prompt = "Do it";
    t.pick = parse(R"({"kind":"auto"})");
    t.when = std::move(when);
    return t;
  }
  // Saves and gives the saved task's id (the last in the list, or the edited one).
  std::string save(Task t, std::int64_t now) {
    // Copied first, since t is moved from in the next statement. An id that was passed in comes
    // back as given, even if save_task found no such task and made a new one; the stored id is
    // then read from tasks().
    std::string id = t.id;
    auto r = save_task(*app, std::move(t), now);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    // EXPECT does not stop the test, so a failed save must leave here before r is read.
    if (!r) return "";
    const auto& tasks = r->at("tasks").as_array();
    return id.empty() ? std::string(tasks.back().at("id").as_string()) : id;
  }
  std::vector<Task> tasks() { return read_tasks(store()); }
  // A poll is not just a look: the tasks it hands out are marked in the store as run, so a second
  // call with the same time gives a different answer.
  json::array due(std::int64_t now) {
    auto r = due_tasks(store(), now);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? r->as_array() : json::array();
  }
};

// Computed in UTC, so it is right even though it is set before any test has chosen its zone.
const std::int64_t monday_10 = utc(2025, 6, 2, 8, 0);  // Monday 2025-06-02 10:00 in Berlin

TEST(ScheduleCommands, CatchUpRunsOnceForTheLatestMissedTime) {
  Schedule s;
  // Saving at 10:00 sets the start from which runs are owed, an hour after that day's 09:00.
  s.save(Schedule::task("Daily", rule("daily", "09:00")), monday_10);
  s.save(Schedule::task("Once", rule("once", "09:00", "2025-06-04")), monday_10);
  EXPECT_TRUE(s.due(monday_10 + 30).empty());  // made at 10:00, so today's 09:00 is not owed

  // Closed for three days: one run for Thursday's 09:00, and the one-off of Wednesday runs too.
  std::int64_t thursday_noon = utc(2025, 6, 5, 10, 0);
  auto first = s.due(thursday_noon);
  // Tuesday, Wednesday and Thursday at 09:00 were all missed by the daily task, yet it appears
  // once. `last` holds the time the run was due and `ran` the time it was handed out, here 09:00
  // and 12:00 on Thursday.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].at("last"), utc(2025, 6, 5, 7, 0));
  EXPECT_EQ(first[0].at("ran"), thursday_noon);
  EXPECT_EQ(first[1].at("last"), utc(2025, 6, 4, 7, 0));
  EXPECT_EQ(first[1].at("done"), true);
  EXPECT_TRUE(s.due(thursday_noon + 1).empty());  // a second poll right after hands out nothing

  // Closed for twelve days: one run, for a time within the last 7 days.
  std::int64_t later = thursday_noon + 12 * day;
  auto second = s.due(later);
  // The one-off is marked done and does not return, so only the daily task is left.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].at("last"), utc(2025, 6, 17, 7, 0));
  auto list = list_tasks(s.store(), later);
  EXPECT_EQ(list.at("tasks").as_array()[0].at("next"), utc(2025, 6, 18, 7, 0));
  EXPECT_EQ(list.at("tasks").as_array()[1].at("next"), nullptr);  // done

  // A one-off that passed more than 7 days ago is never made up.
  s.save(Schedule::task("Late", rule("once", "09:00", "2025-06-20")), later);
  // Due on 20 June at 09:00 and polled on 28 June at 12:00, the one-off is 8 days and 3 hours
  // late.
  EXPECT_TRUE(s.due(utc(2025, 6, 28, 10, 0)).size() == 1);  // the daily one only
}

TEST(ScheduleCommands, PausingAndEditing) {
  Schedule s;
  std::string id = s.save(Schedule::task("Daily", rule("daily", "09:00")), monday_10);
  // The third argument is the new state of `on`: false pauses and true resumes.
  ASSERT_TRUE(pause_task(s.store(), id, false, monday_10 + 60));
  EXPECT_EQ(list_tasks(s.store(), monday_10).at("tasks").as_array()[0].at("next"), nullptr);
  std::int64_t week_on = monday_10 + 7 * day;
  ASSERT_TRUE(pause_task(s.store(), id, true, week_on));
  EXPECT_TRUE(s.due(week_on + 60).empty());  // the paused week is not owed
  // It resumed on Monday 9 June at 10:00, after that day's 09:00, so the next run is Tuesday 10
  // June at 09:00: an hour before monday_10's time of day, eight days on.
  EXPECT_EQ(list_tasks(s.store(), week_on).at("tasks").as_array()[0].at("next"), monday_10 - hour + 8 * day);

  // This run fills in `last` and `ran`, so that the comparisons after the edit have real values to
  // keep.
  ASSERT_EQ(s.due(week_on + day).size(), 1u);
  Task before = s.tasks()[0];
  // Only the name changes, spaces cleaned: the state and the times stay.
  s.save(Schedule::task("  Daily \t  report ", rule("daily", "09:00"), id), week_on + 2 * day);
  Task after = s.tasks()[0];
  EXPECT_EQ(after.name, "Daily report");
  EXPECT_EQ(after.made, before.made);
  EXPECT_EQ(after.last, before.last);
  EXPECT_EQ(after.ran, before.ran);
  // A new time starts afresh, also for a paused task.
  ASSERT_TRUE(pause_task(s.store(), id, false, week_on + 2 * day));
  // A changed rule switches the task on and moves `made` to the moment of saving, so nothing
  // before it is owed under the new time. `last` is kept as a record of the past run.
  s.save(Schedule::task("Daily report", rule("daily", "10:00"), id), week_on + 3 * day);
  after = s.tasks()[0];
  EXPECT_TRUE(after.on);
  EXPECT_EQ(after.made, week_on + 3 * day);
  EXPECT_EQ(after.last, before.last);

  // An id nobody has makes a new task with an id of its own, at the end.
  std::string other = s.save(Schedule::task("Other", rule("daily", "10:00"), "nope"), week_on);
  auto all = s.tasks();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[1].id, "nope");
  // The form of a random UUID, version 4: the third group starts with 4 and the fourth with 8, 9,
  // a or b.
  EXPECT_TRUE(std::regex_match(all[1].id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(all[0].id, id);
}

TEST(ScheduleCommands, SameIdTwiceAndTasksThatAreGone) {
  Schedule s;
  const std::string twice = std::string(R"({"keep":[1,2],"tasks":[)") +
                            R"({"id":"a","name":"1","prompt":"P","pick":null,"when":["daily","09:00"]},)" +
                            R"({"id":"a","name":"2","prompt":"P","pick":null,"when":["daily","09:00"]},)" +
                            R"({"id":"b","name":"3","prompt":"P","pick":null,"when":["daily","09:00"]}],"z":0})";
  // Written straight to the file to get two tasks with one id. Running and pausing then touch only
  // the first match, while deleting removes both and leaves just "b".
  test::write_file(s.file(), twice);
  auto ran = run_task_now(s.store(), "a", 100);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->at("name"), "1");
  EXPECT_EQ(ran->at("ran"), 100);
  ASSERT_TRUE(pause_task(s.store(), "a", false, 100));
  auto tasks = s.tasks();
  EXPECT_FALSE(tasks[0].on);
  EXPECT_TRUE(tasks[1].on);
  EXPECT_FALSE(tasks[1].ran);
  // Running or pausing a task that is gone is an error, whereas deleting one succeeds, since the
  // wanted state is already reached.
  EXPECT_EQ(run_task_now(s.store(), "x", 100).error(), gone_text);
  EXPECT_EQ(pause_task(s.store(), "x", true, 100).error(), gone_text);
  auto left = delete_task(s.store(), "a", 100);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->at("tasks").as_array().size(), 1u);
  EXPECT_TRUE(delete_task(s.store(), "a", 100));  // deleting nothing is fine
  // The object's other keys stay where they were.
  auto stored = parse(test::read_file(s.file())).as_object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : stored) keys.emplace_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"keep", "tasks", "z"}));
}

TEST(ScheduleCommands, SaveChecksInOrder) {
  Schedule s;
  fs::path picked = s.root / "work";
  fs::create_directories(picked);
  // save_task accepts a folder that is listed in the settings section; root/other in the cases
  // below is not listed and is refused.
  test::write_file(section_path(s.store().folder, "settings"),
                   to_json(json::object{{"folders", json::array{picked.native()}}}));
  // Each case starts from a task that would be saved and changes one thing, so the error text
  // points to that change. Where two things are wrong, as with "Daily" at 24:00, the text shows
  // which check comes first.
  auto with = [](auto change) {
    Task t = Schedule::task("Name", rule("daily", "09:00"));
    change(t);
    return t;
  };
  const std::string time_text = "Write the time as HH:MM on the 24 hour clock, like 09:00 or 17:30";
  struct Case {
    const char* what;
    Task task;
    std::string error;  // empty: saved
  } cases[] = {
      {"81 letters", with([](Task& t) { t.name = std::string(81, 'x'); }), "Give it a name, up to 80 letters"},
      {"80 letters of two bytes", with([](Task& t) {
         t.name.clear();
         // "é" takes two bytes in UTF-8, so this name is 160 bytes long and still passes: names
         // are measured in letters after cleaning, where the next case shrinks to 40 + 1 + 39 =
         // 80.
         for (int i = 0; i < 80; ++i) t.name += "é";
       }), ""},
      {"80 letters once the spaces go", with([](Task& t) { t.name = "  " + std::string(40, 'a') + "    " + std::string(39, 'b') + "  "; }), ""},
      {"spaces only", with([](Task& t) { t.name = " \t\u3000 "; }), "Give it a name, up to 80 letters"},
      {"prompt of 20001 bytes", with([](Task& t) { t.prompt = std::string(20001, 'p'); }), "Write what it should do"},
      {"prompt of white space", with([](Task& t) { t.prompt = "\n \n"; }), "Write what it should do"},
      {"pick without a model", with([](Task& t) { t.pick = parse(R"({"kind":"claude","model":""})"); }), "Pick a model"},
      {"pick of another kind", with([](Task& t) { t.pick = parse(R"({"kind":"gpt","model":"x"})"); }), "Pick a model"},
      {"pick null", with([](Task& t) { t.pick = nullptr; }), "Pick a model"},
      {"Daily", with([](Task& t) { t.when.kind = "Daily"; }), "Pick when it runs"},
      {"9:00", with([](Task& t) { t.when.time = "9:00"; }), time_text},
      {"24:00 before the kind", with([](Task& t) { t.when = rule("Daily", "24:00"); }), time_text},
      {"once in the past", with([](Task& t) { t.when = rule("once", "09:00", "2025-06-02"); }), "That time has already passed"},
      {"once 401 days ahead", with([](Task& t) { t.when = rule("once", "11:00", "2026-07-08"); }), "That time has already passed"},
      {"once 399 days ahead", with([](Task& t) { t.when = rule("once", "11:00", "2026-07-06"); }), ""},
      {"once on 2025-02-30", with([](Task& t) { t.when = rule("once", "09:00", "2025-02-30"); }), "Pick a day"},
      {"once without a day", with([](Task& t) { t.when = rule("once", "09:00"); }), "Pick a day"},
      {"every 0", with([](Task& t) { t.when = rule("hours", "09:00", {}, 0); }), "Every 1 to 12 hours"},
      {"every 13", with([](Task& t) { t.when = rule("hours", "09:00", {}, 13); }), "Every 1 to 12 hours"},
      {"hours without every", with([](Task& t) { t.when = rule("hours", "09:00"); }), "Every 1 to 12 hours"},
      {"day 7", with([](Task& t) { t.when = rule("weekly", "09:00", {}, {}, 7); }), "Pick a day of the week"},
      {"a folder not picked", with([&](Task& t) { t.folder = (s.root / "other").native(); }), "Pick that folder again"},
      {"the picked folder", with([&](Task& t) { t.folder = picked.native(); t.project = ""; }), ""},
  };
  // Counts the accepted cases, so the size check in the loop also shows that a refused save adds
  // nothing to the list.
  std::size_t saved = 0;
  for (auto& c : cases) {
    // The one-off cases are measured from this time. 8 July 2026 at 11:00 is 401 days and an hour
    // ahead and gets the same text as a time in the past, while 6 July, 399 days ahead, is saved.
    auto r = save_task(*s.app, c.task, monday_10);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error());
      saved += r.has_value();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
    EXPECT_EQ(s.tasks().size(), saved) << c.what;
  }
  // The picked folder must stay the last saved case in the table, because its task is taken from
  // the end of the list.
  Task last = s.tasks().back();
  EXPECT_EQ(last.folder, picked.native());
  EXPECT_FALSE(last.project);  // an empty project is no project
}

TEST(ScheduleCommands, AListThatDoesNotReadIsNeverWrittenOver) {
  Schedule s;
  // The first task reads and the second fails on its integer `on`, so skipping the bad entry and
  // saving the rest would lose a task the user still has.
  const std::string stored = std::string(R"({"tasks":[)") + minimal_task +
                             R"(,{"name":"N","prompt":"P","pick":null,"when":["daily","09:00"],"on":1}]})";
  test::write_file(s.file(), stored);
  // Polls answer with an empty list and no error here, while the commands that would change the
  // list refuse with unreadable_text.
  for (int poll = 0; poll < 10; ++poll) {
    auto due = due_tasks(s.store(), monday_10 + poll * 30);
    ASSERT_TRUE(due);
    EXPECT_EQ(*due, json::array());
  }
  EXPECT_EQ(test::read_file(s.file()), stored);
  for (auto r : {save_task(*s.app, Schedule::task("New", rule("daily", "09:00")), monday_10),
                 pause_task(s.store(), "", true, monday_10), delete_task(s.store(), "", monday_10),
                 run_task_now(s.store(), "", monday_10)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), unreadable_text);
  }
  EXPECT_EQ(test::read_file(s.file()), stored);
  EXPECT_EQ(list_tasks(s.store(), monday_10).at("tasks"), json::array());
  std::vector<std::string> copies;
  for (const auto& e : fs::directory_iterator(s.store().folder))
    if (e.path().filename().native().starts_with("schedule damaged ")) copies.push_back(test::read_file(e.path()));
  // Ten polls, four refused commands and a listing leave exactly one copy, with the same bytes as
  // the file.
  EXPECT_EQ(copies, std::vector<std::string>{stored});
}

TEST(ScheduleCommands, ListingAndPollsThatHandOutNothingNeverRewriteTheFile) {
  Schedule s;
  // A file replaced by a rename gets another inode even if its bytes come out the same, which
  // comparing the contents would miss. Gives 0 when there is no file.
  auto inode = [&] {
    struct stat st {};
    return ::stat(s.file().c_str(), &st) == 0 ? st.st_ino : 0;
  };
  // None are expected in this test: these files hold no task list that fails to read, unlike the
  // one in the test above.
  auto copies = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(s.store().folder))
      n += e.path().filename().native().starts_with("schedule damaged ");
    return n;
  };
  // JSON of another shape and an object without tasks: opening the page and its polls leave each file as
  // it is, and so they do a list of which nothing is due.
  std::string many = "[0";
  for (int i = 0; i < 100'000; ++i) many += ",7";
  const std::string stored[] = {many + "]", R"({"other":")" + std::string(200'000, 'x') + R"("})"};
  for (const auto& bytes : stored) {
    // Cuts the trace to 12 characters, since each text is about 200,000 bytes long.
    SCOPED_TRACE(bytes.substr(0, 12));
    test::write_file(s.file(), bytes);
    const auto before = inode();
    EXPECT_EQ(list_tasks(s.store(), monday_10).at("tasks"), json::array());
    for (int poll = 0; poll < 3; ++poll) EXPECT_EQ(s.due(monday_10 + poll * 30), json::array());
    EXPECT_EQ(inode(), before);
    EXPECT_EQ(test::read_file(s.file()), bytes);
    EXPECT_EQ(copies(), 0u);
  }
  // Clears away the last odd file, so the save below starts a new list.
  fs::remove(s.file());
  s.save(Schedule::task("Evening", rule("daily", "23:00")), monday_10);
  const std::string saved = test::read_file(s.file());
  const auto before = inode();
  // It is one minute past ten and the task is due at 23:00, so the polls find nothing to hand out.
  for (int poll = 0; poll < 3; ++poll) EXPECT_EQ(s.due(monday_10 + 60 + poll * 30), json::array());
  EXPECT_EQ(inode(), before);
  EXPECT_EQ(test::read_file(s.file()), saved);
  // A task that falls due is a change, and is written.
  EXPECT_EQ(s.due(monday_10 + 14 * hour).size(), 1u);
  EXPECT_NE(test::read_file(s.file()), saved);
}

TEST(ScheduleCommands, ConcurrentSavesAndPollsLoseNothing) {
  Schedule s;
  std::vector<std::thread> threads;
  // Each save reads the whole list, adds one task and writes it back. If two of them overlapped,
  // the later write would drop the other's task and the count would fall below 50.
  for (int i = 0; i < 50; ++i)
    threads.emplace_back([&, i] {
      EXPECT_TRUE(save_task(*s.app, Schedule::task("T" + std::to_string(i), rule("hours", "00:00", {}, 1)), monday_10));
    });
  // These polls are writers too: the tasks run every hour, so from 11:00 on a poll that finds
  // saved tasks marks them as run and stores the list.
  for (int i = 0; i < 10; ++i) threads.emplace_back([&, i] { EXPECT_TRUE(due_tasks(s.store(), monday_10 + hour * i)); });
  // All threads must be joined before the first ASSERT, which may leave the test: destroying a
  // thread that can still be joined ends the process.
  for (auto& t : threads) t.join();
  auto tasks = s.tasks();
  ASSERT_EQ(tasks.size(), 50u);
  std::set<std::string> names, ids;
  // Sets drop repeats, so 50 names show that no save replaced another and 50 ids that no two tasks
  // share one.
  for (const auto& t : tasks) names.insert(t.name), ids.insert(t.id);
  EXPECT_EQ(names.size(), 50u);
  EXPECT_EQ(ids.size(), 50u);
}

}  // namespace
}  // namespace corvella::schedule
