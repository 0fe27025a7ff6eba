// Reading a planner's answer into tasks: the object found in prose and fences (also in answers the real
// Claude Code gave against the loopback fake), every refusal with its sentence, the rules of each
// field, the id slugs, and the wave order.
#include <gtest/gtest.h>

#include "team/plan.h"
#include "test_support.h"

namespace corvella::team {
namespace {

using Names = std::vector<std::string>;

// Starts from the source directory compiled into the test, so the working directory of the run
// does not matter.
std::filesystem::path fixture(const char* name) {
  return std::filesystem::path(CORVELLA_SOURCE_DIR) / "tests/unit/fixtures/team" / name;
}

// A space can separate ids because the slugs hold none. An empty first id would leave no trace in
// the result, as the separator depends on the text so far.
std::string ids(const std::vector<TeamTask>& tasks) {
  std::string out;
  for (const auto& t : tasks) out += (out.empty() ? "" : " ") + t.id;
  return out;
}

// Uses a bar where ids() uses a space, because file names such as "docs/a b.md" contain spaces.
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : "|") + t;
  return out;
}

// `n` entries "a1", "a2", … with a brief each, then `tail` as written.
std::string entries(int n, std::string_view tail = "") {
  std::string out = R"({"tasks":[)";
  for (int i = 1; i <= n; ++i)
    out += (i > 1 ? "," : "") + std::string(R"({"id":"a)") + std::to_string(i) + R"(","brief":"b"})";
  // The tail lands inside the array, directly after the last entry, so it must bring its own
  // comma: entries(11, ",12") is a list of twelve elements, the last a bare number.
  out += std::string(tail) + "]}";
  return out;
}

// Each character outside the ASCII letters and digits becomes one dash, runs are not merged, and
// dashes at the ends go. In "Ünïcode" the Ü gives a leading dash, which is trimmed, and the
// two-byte ï gives a single one: "n-code".
TEST(TeamIdSlug, Examples) {
  struct Case {
    // The text is a std::string so that the row with a NUL inside keeps all three of its bytes.
    std::string text, slug;
  } cases[] = {
      {"Add Login Page!", "add-login-page"},
      {" Api.Page ", "api-page"},
      {"a  b", "a--b"},
      {"Ünïcode", "n-code"},
      {"???", ""},
      {"", ""},
      {"Setup DB", "setup-db"},
      {"setup_db", "setup-db"},
      // Cut at 24 characters and not trimmed again.
      {"abcdefghijklmnopqrstuvw xyz", "abcdefghijklmnopqrstuvw-"},
      {"--x--", "x"},
      // The Kelvin sign lower-cases to k; a dotted capital I to i and a combining dot.
      {"\u212A9", "k9"},
      {"\u0130d", "i-d"},
      {std::string("a\0b", 3), "a-b"},
      {"\xff" "ab", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(team_id_slug(c.text), c.slug) << c.text;
}

// The brace rows fit a span from the first opening brace to the last closing one: "{name}" earlier
// in the prose, or a second object after the plan, makes that span invalid JSON. A missing id
// becomes "t" plus the position counted from 1, so a third entry without one clashes with an entry
// that calls itself "t3".
TEST(ReadTeamPlan, RefusalsInTheOrderTheyArise) {
  // The twelfth entry breaks the JSON itself. It lies past the ten that count, yet the answer is
  // refused, since the whole text has to parse first.
  std::string twelve_broken = entries(11, R"(,{"id":)");
  struct Case {
    std::string answer;
    std::string error;
  } cases[] = {
      {"I could not make a plan.", "The planner did not answer with a plan"},
      {"only { an opening", "The planner did not answer with a plan"},
      {"} closed first, then opened {", "The planner did not answer with a plan"},
      {R"(Fill in {name} like this: {"tasks":[{"brief":"b"}]})", "The planner's plan could not be read"},
      {R"({"tasks":[{"brief":"b"}]} and another {"tasks":[]})", "The planner's plan could not be read"},
      {twelve_broken, "The planner's plan could not be read"},
      {R"({"tasks":[]})", "The plan has no tasks"},
      {R"({"plan":[{"brief":"b"}]})", "The plan has no tasks"},
      {R"({"tasks":{"brief":"b"}})", "The plan has no tasks"},
      {R"({"tasks":[7]})", "A task in the plan could not be read"},
      {R"({"tasks":[{"id":3,"brief":"b"}]})", "A task in the plan could not be read"},
      {R"({"tasks":[{"brief":"b","files":"a.txt"}]})", "A task in the plan could not be read"},
      {R"({"tasks":[{"brief":"b","depends_on":[1]}]})", "A task in the plan could not be read"},
      {R"({"tasks":[{"brief":null}]})", "A task in the plan could not be read"},
      {R"({"tasks":[["x","t","b",[],[],"code",null,"eighth"]]})", "A task in the plan could not be read"},
      {R"({"tasks":[["x","t","b","f.txt"]]})", "A task in the plan could not be read"},
      {R"({"tasks":[{"id":"ok","brief":"b"},{"id":"Do It","brief":"  \n"}]})", "Task do-it has no brief"},
      {R"({"tasks":[{"brief":"b"},{"title":"t"}]})", "Task t2 has no brief"},
      {R"({"tasks":[{"id":"Fix UI","brief":"b"},{"id":"fix-ui","brief":"b"}]})", "Two tasks have the same id"},
      {R"({"tasks":[{"id":"t3","brief":"b"},{"id":"x","brief":"b"},{"brief":"b"}]})", "Two tasks have the same id"},
      {R"({"tasks":[{"id":"a","brief":"b","depends_on":["b"]},{"id":"b","brief":"b","depends_on":["a"]}]})",
       "The tasks wait for each other in a loop"},
  };
  for (const auto& c : cases) {
    auto read = read_team_plan(c.answer, {});
    // Stops the test when an answer is accepted, because there is then no error to compare.
    ASSERT_FALSE(read) << c.answer;
    EXPECT_EQ(read.error(), c.error) << c.answer;
  }
}

TEST(ReadTeamPlan, RecordedClaudeAnswersAreReadFromTheirBraces) {
  auto read = read_team_plan(test::read_file(fixture("planner_fenced.txt")), {"test"});
  ASSERT_TRUE(read) << read.error();
  // Must be an ASSERT: the lines below index up to the third task.
  ASSERT_EQ(ids(*read), "setup-db api-routes login-page");
  EXPECT_EQ(joined((*read)[1].depends_on), "setup-db");
  EXPECT_EQ((*read)[1].tier, "think");
  EXPECT_EQ((*read)[1].check.value_or("(none)"), "test");
  EXPECT_EQ(joined((*read)[1].files), "src/api/auth.js|test/auth.test.js");
  // "lint" is not among the folder's commands; the brace in the brief is inside a string.
  EXPECT_FALSE((*read)[2].check);
  // Exactly 40 characters, ending in the middle of a word: the same length FieldRules gets for a
  // title taken from the brief.
  EXPECT_EQ((*read)[2].title, "Make the login form in ui/login.html pos");
  EXPECT_EQ((*read)[2].tier, "quick");
  for (const auto& t : *read) EXPECT_EQ(t.status, "waiting");
}

TEST(ReadTeamPlan, OnlyTheFirstTenEntriesCount) {
  // The entries past the tenth are not read at all, so a wrong shape there does no harm.
  auto read = read_team_plan(entries(11, ",12"), {});
  ASSERT_TRUE(read) << read.error();
  // The eleventh entry is well formed and is still left out, without an error.
  EXPECT_EQ(ids(*read), "a1 a2 a3 a4 a5 a6 a7 a8 a9 a10");
}

TEST(ReadTeamPlan, FieldRules) {
  // Longer than the 40 characters a title can take from it, so the cut shows.
  const std::string brief100(100, 'x');
  auto read = read_team_plan(
      std::string(R"({"tasks":[)") +
          R"({"id":"setup_db","title":"Setup","brief":"make the tables","tier":"Think","check":"build",)"
          R"("files":["src/db.cpp","","  ","../up.txt","a/../../b","/etc/passwd","C:\\x","c:/y","\\\\srv\\share\\z",)"
          R"("\\x","C:rel","docs/a b.md"]},)"
          R"({"id":"api","brief":"routes","depends_on":["Setup DB","api","ghost","Setup DB",""],"tier":"quick",)"
          R"("check":"test"},)"
          R"({"brief":" )" + brief100 + R"(","check":null,"title":"  ","tier":"think","extra":{"x":1}},)"
          R"(["Ünïcode","T","brief",["f.txt"]],)"
          R"({"id":"???","brief":"b","id":"dup-key","check":""}],)"
          R"("verdict":"ignored"})",
      {"Build", "test"});
  ASSERT_TRUE(read) << read.error();
  const auto& t = *read;
  // The third entry has no id and is named by its position. The last one gives "id" twice, and the
  // later value counts.
  ASSERT_EQ(ids(t), "setup-db api t3 n-code dup-key");
  // Files: relative names stay as written, also one that starts with a backslash and a drive-relative one.
  EXPECT_EQ(joined(t[0].files), "src/db.cpp|\\x|C:rel|docs/a b.md");
  // "Think" with a capital is not a known tier, so the task falls back to "code".
  EXPECT_EQ(t[0].tier, "code");
  EXPECT_FALSE(t[0].check) << "check names are matched with their letter case";
  EXPECT_EQ(t[0].title, "Setup");
  // Dependencies go through the same slug as ids, so "Setup DB" finds "setup_db". The task's own
  // id, the unknown "ghost" and the empty name are dropped, while the repeat stays.
  EXPECT_EQ(joined(t[1].depends_on), "setup-db|setup-db");
  EXPECT_EQ(t[1].check.value_or("(none)"), "test");
  EXPECT_EQ(t[1].tier, "quick");
  // A blank title is replaced by the first 40 characters of the untrimmed brief: its leading space
  // and 39 of the 100 letters.
  EXPECT_EQ(t[2].title, " " + std::string(39, 'x'));
  EXPECT_EQ(t[2].brief, " " + brief100);
  EXPECT_FALSE(t[2].check);
  EXPECT_EQ(t[2].tier, "think");
  EXPECT_EQ(t[3].title, "T");
  EXPECT_EQ(joined(t[3].files), "f.txt");
  // The array form may stop early; this one ends after the files, and the tier takes its default.
  EXPECT_EQ(t[3].tier, "code");
  EXPECT_FALSE(t[4].check) << "an empty check names no command";
  for (const auto& task : t) {
    EXPECT_EQ(task.status, "waiting");
    EXPECT_TRUE(task.pane.empty() && task.branch.empty() && task.company.empty() && task.round == 0);
  }
}

// Builds tasks without read_team_plan, so ids stay as written, and self-references and unknown
// names, which reading drops, reach order_team_tasks.
std::vector<TeamTask> tasks_of(std::initializer_list<std::pair<const char*, Names>> list) {
  std::vector<TeamTask> out;
  for (const auto& [id, deps] : list) {
    TeamTask t;
    t.id = id;
    t.depends_on = deps;
    out.push_back(t);
  }
  return out;
}

TEST(OrderTeamTasks, WavesAndRefusals) {
  auto order = order_team_tasks(tasks_of({{"a", {}}, {"b", {"c"}}, {"c", {}}, {"d", {"a"}}}));
  ASSERT_TRUE(order);
  // The first wave is a and c, the second b and d, each in list order. Placing tasks as soon as
  // they are found ready would give a|c|d|b, because a is already placed when d is looked at.
  EXPECT_EQ(joined(*order), "a|c|b|d");
  // A wave is chosen whole before it is placed: e waits for f, which is in the same first wave.
  order = order_team_tasks(tasks_of({{"e", {"f"}}, {"f", {}}, {"g", {"e", "e"}}}));
  ASSERT_TRUE(order);
  EXPECT_EQ(joined(*order), "f|e|g");
  // No tasks is a valid, empty order here, whereas read_team_plan refuses an empty plan.
  EXPECT_TRUE(order_team_tasks({})->empty());

  struct Case {
    std::vector<TeamTask> tasks;
    std::string error;
  } cases[] = {
      {tasks_of({{"a", {}}, {"a", {}}}), "Two tasks have the same id"},
      {tasks_of({{"a", {"b"}}, {"b", {"zz"}}}), "Task b waits for zz, which is not in the plan"},
      {tasks_of({{"a", {"a"}}}), "The tasks wait for each other in a loop"},
      {tasks_of({{"x", {}}, {"a", {"c"}}, {"b", {"a"}}, {"c", {"b"}}}), "The tasks wait for each other in a loop"},
  };
  // In the last row x can be placed first, but a, b and c still block each other, so progress in
  // one wave does not hide a loop.
  for (const auto& c : cases) {
    auto got = order_team_tasks(c.tasks);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
}

}  // namespace
}  // namespace corvella::team
