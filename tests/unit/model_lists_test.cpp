// The agents' reports of their models turned into model-list entries, and the groups of the list.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "engines/model_lists.h"
#include "engines/models.h"

using namespace corvella;
using namespace corvella::engines;

namespace {

json::value parsed(std::string_view text) { return json::parse(text); }

// Turns an absent entry into the word "hidden", so that one table can hold both outcomes as
// strings.
std::string codex_entry(std::string_view element) {
  // The group captures the version only when a hyphen follows it. "GPT-5.5-codex-max" therefore
  // becomes "GPT-5.5 codex-max", while "GPT-5" and "Other-1-x" do not match and stay as they are.
  static const RE2 name_pattern("^(GPT-[\\d.]+)-");
  auto e = codex_model_entry(parsed(element), name_pattern);
  return e ? to_json(*e) : "hidden";
}

}  // namespace

// The id is resolvedModel when that is a string, otherwise value, otherwise null. Fields of the
// wrong type count as missing: the last entry's "high" is not an array, so its levels are empty.
// The level is "high" where levels exist and null where there are none.
TEST(ClaudeModelList, SkipsDefaultAndFillsEveryEntryTheSameWay) {
  auto list = claude_model_list(parsed(R"([
    {"value":"default","displayName":"Default"},
    {"value":"opus","resolvedModel":"claude-opus-4-7","displayName":"Opus","description":"Best",
     "supportsEffort":true,"supportedEffortLevels":["low","high","max"],"supportsFastMode":true},
    {"value":"haiku","displayName":"Haiku","supportsEffort":false},
    {"resolvedModel":7,"supportedEffortLevels":"high"}
  ])"));
  // These two fields are expected on every entry, even on models whose fast is false.
  const std::string note = R"("paidFast":true,"fastNote":"About 2.5x faster. Not in your plan: every message costs extra money.")";
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(to_json(list[0]), R"({"id":"claude-opus-4-7","name":"Opus","note":"Best","fast":true,)" + note +
                                  R"(,"levels":["low","high","max"],"level":"high"})");
  EXPECT_EQ(to_json(list[1]), R"({"id":"haiku","name":"Haiku","note":null,"fast":false,)" + note + R"(,"levels":[],"level":null})");
  EXPECT_EQ(to_json(list[2]), R"({"id":null,"name":null,"note":null,"fast":false,)" + note + R"(,"levels":[],"level":null})");
  // A report that is not an array gives an empty list, not an exception.
  EXPECT_TRUE(claude_model_list(parsed(R"({"value":"opus"})")).empty());
}

// Only a tier with the id "priority" makes a model fast, and its description becomes the note. The
// efforts "minimal" and "none" are dropped and the others keep the reported order. The default
// level is passed on unchecked: "medium" stays although levels holds only high and low. A missing
// model gives a null id, but a displayName that is not a string gives an empty name.
TEST(CodexModelEntry, HiddenTiersEffortsAndNames) {
  struct Case {
    const char* element;
    const char* entry;
  } cases[] = {
      {R"({"model":"m","hidden":true})", "hidden"},
      {R"({"model":"gpt-5.5","displayName":"GPT-5.5-codex-max","description":"Deep","hidden":false,
          "defaultReasoningEffort":"medium",
          "supportedReasoningEfforts":[{"reasoningEffort":"minimal"},{"reasoningEffort":"none"},
                                       {"reasoningEffort":"high"},{"reasoningEffort":"low"}],
          "serviceTiers":[{"id":"flex"},{"id":"priority","description":"Faster, uses more"}]})",
       R"({"id":"gpt-5.5","name":"GPT-5.5 codex-max","note":"Deep","fast":true,"fastNote":"Faster, uses more","level":"medium","levels":["high","low"]})"},
      {R"({"model":"o9","displayName":"Other-1-x","serviceTiers":[{"id":"priority"}]})",
       R"({"id":"o9","name":"Other-1-x","note":null,"fast":true,"fastNote":null,"level":null,"levels":[]})"},
      {R"({"displayName":"GPT-5","serviceTiers":"priority","supportedReasoningEfforts":[7,{"reasoningEffort":"xhigh"}]})",
       R"({"id":null,"name":"GPT-5","note":null,"fast":false,"fastNote":null,"level":null,"levels":["xhigh"]})"},
      {R"({"model":"x","displayName":5})",
       R"({"id":"x","name":"","note":null,"fast":false,"fastNote":null,"level":null,"levels":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_entry(c.element), c.entry) << c.element;
}

// Ids that differ only in a level suffix fold into one entry: g3-high and g3-low become g3, with
// levels ordered from low to high whatever the reported order. Only the last suffix is cut, so
// m-medium-xhigh becomes m-medium with xhigh, and "-max" or "-ultra" is no level and stays in the
// id. The level is "high" for any folded model, even if only low was reported. In names case
// counts: "(High)" is removed but "(low)" stays. Claude ids and empty or missing ids are skipped.
TEST(AcpModelList, FoldsLevelSuffixesAndSkipsClaude) {
  struct Case {
    const char* available;
    const char* list;
  } cases[] = {
      {R"j([{"modelId":"g3-high","name":"G3 (High)"},{"modelId":"g3-low","name":"G3 (Low)"},{"modelId":"flash","name":"Flash"}])j",
       R"j([{"id":"g3","name":"G3","note":"","levels":["low","high"],"level":"high"},)j"
       R"j({"id":"flash","name":"Flash","note":"","levels":[],"level":null}])j"},
      {R"j([{"modelId":"g-low","name":"G (low)"},{"modelId":"claude"},{"modelId":"claude-sonnet-4-high"},{"modelId":""},{"name":"x"}])j",
       R"j([{"id":"g","name":"G (low)","note":"","levels":["low"],"level":"high"}])j"},
      {R"j([{"modelId":"o-max","name":"Orchestrator (Deep) (XHigh)"},{"modelId":"o-ultra"},{"modelId":"m-medium-xhigh"}])j",
       R"j([{"id":"o-max","name":"Orchestrator Deep","note":"","levels":[],"level":null},)j"
       R"j({"id":"o-ultra","name":"","note":"","levels":[],"level":null},)j"
       R"j({"id":"m-medium","name":"","note":"","levels":["xhigh"],"level":"high"}])j"},
      {"null", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(acp_model_list(parsed(c.available))), c.list) << c.available;
}

TEST(ModelGroups, PlanOrProblemAndTheStoredFill) {
  // A success carries the models and the plan as a pair, while a failure gives an empty model list
  // and its text as the problem, so a group has one or the other.
  EXPECT_EQ(to_json(model_group("codex", "ChatGPT", std::pair{json::array{1}, std::string("ChatGPT Pro")})),
            R"({"id":"codex","name":"ChatGPT","models":[1],"plan":"ChatGPT Pro"})");
  EXPECT_EQ(to_json(model_group("claude", "Claude", fail("Claude did not answer"))),
            R"({"id":"claude","name":"Claude","models":[],"problem":"Claude did not answer"})");

  json::array groups = parsed(R"([{"id":"claude","models":[],"problem":"p"},{"id":"codex","models":[],"plan":"x"},
      {"id":"gemini","models":["new"]},{"id":"local","models":[]}])").as_array();
  // Stored models replace only an empty list, and the first stored group with the same id wins:
  // claude gets c1, not c2, and keeps its problem. Gemini already has a model and is left alone.
  // The stored codex group has no models key, which turns the empty list into null. The local
  // group stays empty although a stored one exists.
  fill_from_stored(groups, parsed(R"([{"id":"gemini","models":["old"]},{"id":"claude","models":["c1"]},
      {"id":"claude","models":["c2"]},{"id":"codex"},{"id":"local","models":["l"]}])"));
  EXPECT_EQ(to_json(groups), R"([{"id":"claude","models":["c1"],"problem":"p"},{"id":"codex","models":null,"plan":"x"},)"
                             R"({"id":"gemini","models":["new"]},{"id":"local","models":[]}])");
  json::array kept = groups;
  // Stored data that is not an array must leave the groups exactly as they were.
  fill_from_stored(groups, parsed(R"({"id":"claude"})"));
  EXPECT_EQ(groups, kept);
}

// Plan types are matched whole, so "plus2" is not taken for "plus", and "prolite" shares its name
// with "pro".
TEST(ModelGroups, ChatGptPlanNames) {
  struct Case {
    const char* answer;
    const char* plan;
  } cases[] = {
      {R"({"account":{"planType":"plus"}})", "ChatGPT Plus"},     {R"({"account":{"planType":"pro"}})", "ChatGPT Pro"},
      {R"({"account":{"planType":"prolite"}})", "ChatGPT Pro"},   {R"({"account":{"planType":"plus2"}})", "ChatGPT plan"},
      {R"({"account":{"planType":null}})", "ChatGPT plan"},       {R"({"account":null})", "ChatGPT plan"},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_plan(parsed(c.answer)), c.plan) << c.answer;
  // A failed request gets the same general name as an unknown plan, so callers always have a text
  // to show.
  EXPECT_EQ(codex_plan(fail("no")), "ChatGPT plan");
}
