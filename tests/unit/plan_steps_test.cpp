/*
 * Runs the plan readers on small literal inputs and compares the results as serialized JSON, so
 * the key order of the output is part of what is checked. Structured lists from the agent programs
 * and checklists typed inside a message end in the same shape, a text with a state. The last test
 * wraps a callback that passes items on and raises a shared flag when one of them counts as
 * output.
 */
#include "engines/plan_steps.h"

#include <gtest/gtest.h>

#include <vector>

using namespace corvella;
using namespace corvella::engines;

namespace {

json::value parsed(const char* text) { return parse_json(text).value(); }

}  // namespace

TEST(PlanSteps, ReadsEachAgentsStates) {
  // The two spellings of a running step meet in one state: "inProgress" becomes in_progress. A
  // step without a status is kept with a null state, not dropped.
  EXPECT_EQ(
      to_json(read_plan_steps(parsed(
          R"([{"step":"a","status":"pending"},{"step":"b","status":"inProgress"},{"status":"completed","step":"c"},{"step":"d"}])"))),
      R"([{"text":"a","state":"pending"},{"text":"b","state":"in_progress"},{"text":"c","state":"completed"},{"text":"d","state":null}])");
  EXPECT_EQ(
      to_json(read_plan_entries(parsed(R"([{"content":"a","status":"in_progress","priority":"high"}])"))),
      R"([{"text":"a","state":"in_progress"}])");
  EXPECT_EQ(
      to_json(read_task_steps(parsed(R"([{"title":"a","status":"done"},{"title":"b","status":"pending"}])"))),
      R"([{"text":"a","state":"completed"},{"text":"b","state":"pending"}])");
  // A lone object is not taken as a list of one; anything read here has to be an array to give
  // steps.
  EXPECT_EQ(to_json(read_plan_steps(parsed(R"({"step":"a"})"))), "[]");
}

TEST(PlanSteps, ChecklistInAMessage) {
  // The mark may follow list signs, tabs and no-break spaces, and "[X]word" needs no space after
  // it. A line with an unknown mark such as "[?]" stays in the rest. The rest loses its outer
  // blank space but keeps its inner blank lines and indents.
  struct Case {
    const char* text;
    const char* steps;
    const char* rest;
  } cases[] = {
      {"Here is the plan:\n- [x] wrote the parser\r\n- [>] testing it\n* [ ] ship\n",
       R"([{"text":"wrote the parser","state":"completed"},{"text":"testing it","state":"in_progress"},{"text":"ship","state":"pending"}])",
       "Here is the plan:"},
      {"[X]word", R"([{"text":"word","state":"completed"}])", ""},
      {"\t \u00a0-*- [ ]\u3000 spaced out \nafter", R"([{"text":"spaced out","state":"pending"}])", "after"},
      {"[?] not a step\n  - [x] done", R"([{"text":"done","state":"completed"}])", "[?] not a step"},
      {"\n  first\n\n  - second  \n\n", "[]", "first\n\n  - second"},
      {"", "[]", ""},
  };
  for (const auto& c : cases) {
    PlanNews news = plan_news(c.text);
    EXPECT_EQ(to_json(news.steps), c.steps) << c.text;
    EXPECT_EQ(news.rest, c.rest) << c.text;
  }
}

TEST(PlanSteps, WatchForOutput) {
  struct Case {
    const char* item;
    bool shown;
  } cases[] = {
      {R"({"text":"a"})", true},
      {R"({"tokens":3})", true},
      {R"({"status":"x"})", false},
      {R"(["text"])", false},
  };
  for (const auto& c : cases) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::string> passed;
    // The item has to reach the inner callback whether or not it raises the flag.
    NewsFn watch = watch_for_output(flag, [&](const json::value& item) { passed.push_back(to_json(item)); });
    watch(parsed(c.item));
    EXPECT_EQ(flag->load(), c.shown) << c.item;
    // A later item without text or tokens must leave the flag as it was: not lowered after output,
    // not raised without it.
    watch(parsed(R"({"status":"later"})"));
    EXPECT_EQ(flag->load(), c.shown) << c.item;
    EXPECT_EQ(passed, (std::vector<std::string>{to_json(parsed(c.item)), R"({"status":"later"})"})) << c.item;
  }
}
