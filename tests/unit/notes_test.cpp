/*
 * Checks how a suggested note reaches a project: cleaning the text, reading and saving the
 * projects file, linking panes to projects, and the card on which the user answers. The Notes
 * fixture runs the tool call on a thread of its own and gathers the cards it sends in `news`,
 * where the test thread finds the id to answer. `lock` guards that list between the two threads.
 * The pane has to be linked to its project before a suggestion starts, and a card must be seen
 * waiting before it is answered.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "hub/dispatch.h"
#include "projects/projects.h"
#include "test_support.h"
#include "tools/approval.h"
#include "tools/notes.h"
#include "tools/pane_tools.h"
#include "util/text.h"

using namespace corvella;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using corvella::test::read_file;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;
using corvella::test::write_file;

namespace {

// The list member that is no object and the member "keep" are there to be carried along: after a
// save the whole text is compared, so losing either shows.
constexpr const char* projects_start =
    R"({"v":1,"list":[{"id":"p1","name":"Demo","notes":"- Old"},"not a project"],"keep":{"a":1}})";

// A data folder with a projects file, and the tool state of one claude door whose pane is in project p1.
struct Notes {
  // Members are built in this order: the folder must exist before the variable names it, and both
  // before the tool state is made from it.
  TempDir data, work;
  ScopedEnv home{"CORVELLA_HOME", data.path.c_str()};
  hub::ToolStateRef state = hub::make_tool_state(data.path, nullptr).value();
  hub::DoorRef door;
  std::mutex lock;
  std::vector<json::value> news;

  Notes() {
    write_file(data.path / "projects.json", projects_start);
    std::string url = hub::open_tool_door(*state, "pane-n", work.path, "claude");
    // The door's key is what follows the last slash: ".../abc" gives "abc".
    door = hub::find_door(*state, url.substr(url.rfind('/') + 1));
    projects::set_pane_project("pane-n", "p1");
    // A card can arrive on the suggestion's thread while the test thread reads the list, hence the
    // lock.
    tools::set_pane_tool_folder(*state, "pane-n", work.path, [this](const json::value& v) {
      std::lock_guard hold(lock);
      news.push_back(v);
    });
  }
  // The link is set through a free function and not held by this fixture, so it is taken back
  // here.
  ~Notes() { projects::set_pane_project("pane-n", std::nullopt); }

  // The note cards' states and the id of the first.
  std::vector<std::string> card_states(std::string* id = nullptr) {
    std::lock_guard hold(lock);
    std::vector<std::string> out;
    for (const auto& n : news)
      if (const json::value* c = member(n, "change")) {
        out.emplace_back(*text_member(*c, "state"));
        // Filled only while still empty, so later changes don't replace the first card's id.
        if (id && id->empty()) *id = *text_member(*c, "id");
      }
    return out;
  }
  std::string waiting_id() {
    // Polls for about 2.5 seconds (500 times 5 ms), then gives an empty id. It finds the oldest
    // card in `news`, so a test clears the list before a second suggestion.
    for (int i = 0; i < 500; ++i) {
      std::string id;
      if (!card_states(&id).empty()) return id;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  }
  // Starts a suggest_note call on a thread of its own; the future gives what the agent is told.
  std::future<std::string> suggest(std::string text) {
    // `text` is copied because the thread outlives this call's argument; the fixture is held by
    // pointer and must outlive the future.
    return std::async(std::launch::async, [this, text] {
      asio::io_context io;
      auto f = asio::co_spawn(io, hub::dispatch_tool_call("suggest_note", json::object{{"text", text}}, door, state),
                              asio::use_future);
      // Returns once the coroutine has finished, so the future below is ready.
      io.run();
      auto r = f.get();
      return r ? std::string(r->at(0).at("text").as_string()) : "failed: " + r.error();
    });
  }
};

}  // namespace

TEST(CleanNote, FoldsBulletsAndBlanksAndCountsLetters) {
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\u00e9";
  // One `out` points into `accents`, which must stay unchanged until the loop is done.
  const struct {
    std::string in;
    const char* out;  // nullptr: refused with `why`
    const char* why;
  } cases[] = {
      {"  * Use\t\t   tabs\nfor indents ", "Use tabs for indents", nullptr},
      {"\u2022 - *  Keep - this dash", "Keep - this dash", nullptr},
      {"one\u2003two\r\nthree", "one two three", nullptr},  // Unicode blanks fold too
      {accents, accents.c_str(), nullptr},                   // 300 letters, 600 bytes
      {accents + "\u00e9", nullptr, "Keep a note under 300 letters"},
      {" \n\t- * \u2022 ", nullptr, "The note is empty"},
      {"", nullptr, "The note is empty"},
  };
  for (const auto& c : cases) {
    auto got = tools::clean_note(c.in);
    if (c.out) EXPECT_EQ(got.value_or("failed: " + got.error()), c.out) << c.in;
    else EXPECT_EQ(got ? "passed" : got.error(), c.why) << c.in;
  }
  // The lone dash counts as a word, and the em space parts b from c: "-", "a", "b", "c".
  EXPECT_EQ(count_words(" - a\nb\u2003c  "), 4u);
}

TEST(Projects, ReadsSavesAndNeverTakesABrokenFileForEmpty) {
  TempDir data;
  ScopedEnv home("CORVELLA_HOME", data.path.c_str());
  const fs::path file = data.path / "projects.json";
  std::lock_guard hold(projects::projects_lock());
  EXPECT_EQ(projects::read_projects().value(), json::array{});  // no file yet

  // A save keeps the file's other members in their places and its list as given.
  write_file(file, R"({"keep":true,"v":7,"list":[]})");
  // The version is rewritten where it stands, 7 to 1, and the list member 3 is kept although it is
  // no object.
  ASSERT_TRUE(projects::save_projects(json::array{json::object{{"id", "p1"}}, 3}));
  EXPECT_EQ(read_file(file), R"({"keep":true,"v":1,"list":[{"id":"p1"},3]})");
  EXPECT_EQ(projects::read_projects().value(), (json::array{json::object{{"id", "p1"}}, 3}));

  const std::string failed = "The projects file could not be read, so nothing was changed. Try again. (";
  for (const char* broken : {"{\"v\":1,\"list\":[", "", "\xef\xbb\xbf{}"}) {
    write_file(file, broken);
    auto got = projects::read_projects();
    ASSERT_FALSE(got) << broken;
    EXPECT_TRUE(got.error().starts_with(failed) && got.error().ends_with(")")) << got.error();
    // A save refuses with the read's own error. Were the broken file taken for an empty one, this
    // save would replace the user's projects with an empty list.
    auto saved = projects::save_projects(json::array{});
    EXPECT_EQ(saved ? "saved" : saved.error(), got.error());
    EXPECT_EQ(read_file(file), broken);
  }
  fs::remove(file);
  fs::create_directory(file);  // there, but no file to read
  auto folder = projects::read_projects();
  EXPECT_TRUE(!folder && folder.error().starts_with(failed));
}

TEST(Projects, PaneAndTeamLinks) {
  TempDir data;
  ScopedEnv home("CORVELLA_HOME", data.path.c_str());
  write_file(data.path / "projects.json", projects_start);
  projects::set_pane_project("chat-1", "p1");
  projects::set_job_project("job7", "p1");
  // Linking to an unknown id is accepted; the lookup is what finds no project.
  projects::set_pane_project("chat-2", "p-missing");
  EXPECT_EQ(to_json(projects::project_of_pane("chat-1").value()), R"({"id":"p1","name":"Demo","notes":"- Old"})");
  // A team pane takes its project from the job between the colons: "team:job7:task-2" follows job7
  // to p1. Without the prefix, "job7" is just a pane with no link.
  EXPECT_TRUE(projects::project_of_pane("team:job7:task-2"));
  EXPECT_TRUE(projects::project_of_pane("team:job7"));
  EXPECT_FALSE(projects::project_of_pane("team:job8:plan"));
  EXPECT_FALSE(projects::project_of_pane("job7"));
  EXPECT_FALSE(projects::project_of_pane("chat-2"));
  projects::set_pane_project("chat-1", "");
  EXPECT_FALSE(projects::project_of_pane("chat-1"));
  // An unreadable file gives no project rather than a failure.
  projects::set_pane_project("chat-1", "p1");
  write_file(data.path / "projects.json", "{");
  EXPECT_FALSE(projects::project_of_pane("chat-1"));
  projects::set_pane_project("chat-1", std::nullopt);
  projects::set_pane_project("chat-2", std::nullopt);
  projects::set_job_project("job7", std::nullopt);
}

TEST(SuggestNote, YesWritesUnderTheLockAndAStopAfterTheYesWritesNothing) {
  Notes n;
  auto saved = n.suggest("New rule");
  tools::answer_card(*n.state, n.waiting_id(), "yes");
  EXPECT_EQ(saved.get(), "Saved to the project notes.");
  EXPECT_EQ(read_file(n.data.path / "projects.json"),
            R"({"v":1,"list":[{"id":"p1","name":"Demo","notes":"- Old\n- New rule"},"not a project"],"keep":{"a":1}})");
  EXPECT_EQ(n.card_states(), (std::vector<std::string>{"waiting", "done"}));

  // The yes comes while another writer holds the projects file, and the answer is stopped meanwhile.
  n.news.clear();
  const std::string before = read_file(n.data.path / "projects.json");
  std::future<std::string> stopped = n.suggest("Too late");
  // The list was cleared above, or this would return the first card, which is already answered.
  std::string id = n.waiting_id();
  {
    // Keeps the accepted note from being written until the stop below has been made.
    std::lock_guard hold(projects::projects_lock());
    tools::answer_card(*n.state, id, "yes");
    for (int i = 0; i < 500; ++i) {
      std::lock_guard cards(n.state->cards_lock);
      // The card leaving the waiting ones shows that the yes was taken up.
      if (!n.state->waiting_cards.contains(id)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Gives the call time to get as far as waiting for the projects file.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Must come before the lock is released, or the note could be written first. The call has to
    // notice the stop after it gets the lock.
    tools::forget_pane_tools(*n.state, "pane-n");
  }
  EXPECT_EQ(stopped.get(), "The user stopped this answer. Nothing was written.");
  EXPECT_EQ(n.card_states(), (std::vector<std::string>{"waiting", "refused"}));
  EXPECT_EQ(read_file(n.data.path / "projects.json"), before);
}
