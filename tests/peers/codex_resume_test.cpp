// A Codex chat continued live: a thread made by the real Codex app-server against the loopback fake
// is found by "thread/read", and the next question goes into that same thread through "thread/resume".
#include "codex_fixture.h"

#include "engines/claude_chat.h"
#include "shelf/chat_stamp.h"
#include "shelf/resume_link.h"

TEST_F(Codex, ALinkedPaneWritesIntoTheThreadItself) {
  shelf::forget_all_links();
  EXPECT_EQ(to_json(wait(ask("p0", {"Say hello"}))), "{}");
  auto made = session_of_pane("p0");
  ASSERT_TRUE(made);
  const std::string thread = made->id;
  drop_pane_sessions(*app, "p0", "codex");

  // Found by its id in upper case; the app-server is asked with the lower-case form.
  std::string upper = thread;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto linking = asio::co_spawn(runtime.io(), shelf::resume_link(app, "p1", "codex", upper), asio::use_future);
  ASSERT_EQ(linking.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(to_json(linking.get()), R"({"live":true,"app":"codex"})");
  auto link = shelf::pane_link("p1");
  ASSERT_TRUE(link);
  const auto& original = std::get<shelf::Original>(link->outcome);
  EXPECT_EQ(original.session, thread);
  const std::string before = corvella::test::read_file(original.file);
  // Written by p0 a moment ago: a minute back, so that the turn does not wait for the file to be quiet.
  std::filesystem::last_write_time(original.file, std::filesystem::file_time_type::clock::now() - 60s);

  EXPECT_EQ(to_json(wait(ask("p1", {"Say hello", "Hello", "Again please"}))), "{}");
  EXPECT_EQ(news.texts("p1"), (std::vector<std::string>{"Hel", "lo"}));
  const std::string after = corvella::test::read_file(original.file);
  EXPECT_GT(after.size(), before.size());
  EXPECT_NE(after.find("Again please"), std::string::npos);
  // Only the new question went in: the thread knows the rest.
  EXPECT_EQ(after.find("The chat so far"), std::string::npos);
  bool backed_up = false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(data.path / "originals"))
    backed_up = backed_up || e.path().filename() == "codex-" + original.file.filename().string();
  EXPECT_TRUE(backed_up);
  // The resumed session served that turn only.
  EXPECT_FALSE(session_of_pane("p1"));

  auto stamping = asio::co_spawn(runtime.io(), shelf::chat_stamp(app, "codex", thread), asio::use_future);
  ASSERT_EQ(stamping.wait_for(30s), std::future_status::ready);
  auto stamp = stamping.get();
  ASSERT_TRUE(stamp) << stamp.error();
  EXPECT_TRUE(stamp->at("mine").as_bool());
  shelf::forget_all_links();
}
