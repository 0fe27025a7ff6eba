/*
 * Checks how sessions and the user's preferences become the sidebar's groups. The sessions are
 * made from JSON text by the real reader, then go with the parsed preferences into sidebar_groups,
 * and the answer is flattened into one line per group for comparison. The newest session picks the
 * scope, and its stored arrangement decides groups, order and collapsed state. Damaged or missing
 * preferences must still leave usable default groups.
 */
#include "shelf/sidebar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace corvella;
using namespace corvella::shelf;

namespace {

// The id also makes the title and folder, so a mixed-up chat is easy to spot. The text in `more`
// is raw JSON members without a leading comma, and it must not repeat a key written here, because
// the reader rejects the whole text then.
ScopedSession session(std::string scope, const std::string& id, std::optional<double> at, const std::string& more = "") {
  std::string json = R"({"sessionId":")" + id + R"(","title":"T)" + id + R"(","cwd":"/w/)" + id + R"(")";
  if (at) json += R"(,"lastActivityAt":)" + std::to_string(*at);
  if (!more.empty()) json += "," + more;
  json += "}";
  auto s = read_session_text(json);
  EXPECT_TRUE(s) << json;
  // If the text does not read, the failure is recorded and an empty session keeps the test going.
  return {std::move(scope), s.value_or(Session{})};
}

// Each group as "id name closed by_hand [hand] : chat ids", to compare whole answers at a glance.
std::vector<std::string> outline(const json::array& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) {
    const auto& o = g.as_object();
    std::string line = std::string(o.at("id").as_string()) + " " + std::string(o.at("name").as_string()) +
                       (o.at("closed").as_bool() ? " closed" : "") + (o.at("by_hand").as_bool() ? " by_hand" : "");
    if (!o.at("hand").as_array().empty()) {
      line += " [";
      for (const auto& h : o.at("hand").as_array()) line += std::string(h.as_string()) + ",";
      line += "]";
    }
    line += " :";
    for (const auto& c : o.at("chats").as_array()) line += " " + std::string(c.at("id").as_string());
    out.push_back(line);
  }
  return out;
}

// Malformed text throws here, so a mistake in the test's own preferences does not pass for damaged
// input.
json::value prefs(const char* text) { return json::parse(text); }

}  // namespace

TEST(ShelfSidebar, UsersArrangementOfTheNewestScope) {
  // Scope "a/1" holds the newest session (archived, so not listed itself); "b/2" is left out whole.
  std::vector<ScopedSession> sessions = {
      session("b/2", "old", 5),
      session("a/1", "s1", 10),
      session("a/1", "s2", 30),
      session("a/1", "s3", 20),
      session("a/1", "s4", 20),  // equal to s3: keeps file order
      session("a/1", "star", 1, R"("isStarred":true)"),
      session("a/1", "listed", 2),
      session("a/1", "work1", 7),
      session("a/1", "starwork", 8, R"("isStarred":true)"),
      session("a/1", "lost", 9),
      session("a/1", "h1", 40),
      session("a/1", "h2", 41),
      session("a/1", "h3", 42),
      session("a/1", "h4", 43),
      session("a/1", "nohand", 3),
      session("a/1", "sched", 50, R"("scheduledTaskId":"")"),
      session("a/1", "gone", 99, R"("isArchived":true)"),
  };
  // Sections come in their stored order, and the first entry for "sessions" decides that it is
  // closed. "w" has no section and follows last, under its later name. Groups without chats or
  // without a name do not appear.
  auto groups = sidebar_groups(prefs(R"({
    "starred-local-code-sessions": ["listed", 7],
    "dframe-group-scopes": {"a/1": {
      "groups": [{"id":"w","name":"Work"},{"id":"h","name":"Hand"},{"id":"m","name":"Manual"},
                 {"id":"w","name":"Work again"},{"id":"quiet","name":"Nobody"},{"id":"nameless"}],
      "assignments": {"code:work1":"w","code:starwork":"w","code:lost":"deleted",
                      "code:h1":"h","code:h2":"h","code:h3":"h","code:h4":"h","code:nohand":"m"},
      "order": {"h": ["code:h2", 5, "code:h1", "code:absent", "code:h2", "other"]}}},
    "dframe-code-sections": {"a/1": {"sections": [
      {"id":"sessions","collapsed":true},
      {"id":"h","sortBy":"manual","collapsed":"yes"},
      {"id":"pinned"},
      {"id":"sessions","collapsed":false},
      {"id":"m","sortBy":"manual"},
      {"id":7},
      "junk"]}}
  })"),
                               sessions);
  // Starred chats go to Pinned even when assigned to a group, and "lost" returns to Recents
  // because its group is gone. The hand list keeps strings that start with "code:", duplicates and
  // absent chats included, while the chats themselves stay newest first. "sched" is left out
  // although its task id is empty.
  const std::vector<std::string> want = {
      "sessions Recents closed : s2 s3 s4 s1 lost",
      "h Hand by_hand [h2,h1,absent,h2,] : h4 h3 h2 h1",
      "pinned Pinned : starwork listed star",
      "m Manual by_hand : nohand",
      "w Work again : work1",
  };
  EXPECT_EQ(outline(groups), want);
  EXPECT_EQ(json::serialize(groups.at(4)),
            R"({"id":"w","name":"Work again","closed":false,"by_hand":false,"hand":[],)"
            R"("chats":[{"id":"work1","title":"Twork1","at":7,"folder":"/w/work1"}]})");
}

// A missing time counts as 0 and so sorts above -3, and a null title or folder stays null.
TEST(ShelfSidebar, WithoutPreferencesOnlyPinnedAndRecents) {
  std::vector<ScopedSession> sessions = {
      session("a/1", "one", 1.9),
      session("a/1", "neg", -3),
      {"a/1", read_session_text(R"({"sessionId":"none","title":null,"cwd":null,"lastActivityAt":null})").value()},
      session("a/1", "star", 2, R"("isStarred":true)"),
  };
  // Null, a list and an object with wrongly typed parts must all act like no preferences.
  for (const char* p : {"null", "[]", R"({"dframe-group-scopes":[],"dframe-code-sections":{"a/1":5}})"}) {
    auto groups = sidebar_groups(prefs(p), sessions);
    EXPECT_EQ(outline(groups), (std::vector<std::string>{"pinned Pinned : star", "sessions Recents : one none neg"}))
        << p;
    EXPECT_EQ(json::serialize(groups.at(1).at("chats")),
              R"([{"id":"one","title":"Tone","at":1,"folder":"/w/one"},)"
              R"({"id":"none","title":null,"at":0,"folder":null},)"
              R"({"id":"neg","title":"Tneg","at":-3,"folder":"/w/neg"}])");
  }
}

TEST(ShelfSidebar, NothingToShow) {
  EXPECT_TRUE(sidebar_groups(nullptr, {}).empty());
  // The newest session decides the scope even when it is archived, and it is alone there.
  EXPECT_TRUE(sidebar_groups(nullptr, {session("a/1", "x", 5), session("b/1", "y", 9, R"("isArchived":true)")}).empty());
}
