/*
 * Checks how tool calls from an agent are let through, refused and reported to the chat. The Tools
 * fixture opens a door for a pane, work folder and kind, takes the key from its address, and runs
 * calls through the dispatcher on an event loop of its own. File tools, the checklist and the
 * browser are refused until answering() has registered the pane with its folder and a callback.
 * That callback collects the news, so the tests can compare what the agent gets with what the user
 * is shown.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "hub/dispatch.h"
#include "rules/skills.h"
#include "test_support.h"
#include "tools/pane_tools.h"
#include "tools/run_tool.h"
#include "util/text.h"

using namespace corvella;
namespace asio = boost::asio;
using corvella::test::TempDir;
using corvella::test::write_file;

namespace {

struct Tools {
  TempDir data, work;
  // Declared after the folders because it is built from data.path.
  hub::ToolStateRef state = hub::make_tool_state(data.path, nullptr).value();
  std::mutex lock;
  std::vector<std::string> news;

  void answering(const std::string& pane) {
    tools::set_pane_tool_folder(*state, pane, work.path, [this](const json::value& v) {
      // The callback captures this object, so a Tools must stay where it is while its state can
      // still report news.
      std::lock_guard hold(lock);
      news.push_back(to_json(v));
    });
  }
  hub::DoorRef door(const std::string& pane, const std::string& kind) {
    std::string url = hub::open_tool_door(*state, pane, work.path, kind);
    // The key is the part of the address after the last slash.
    return hub::find_door(*state, url.substr(url.rfind('/') + 1));
  }
  // What the agent gets: the content blocks as text, or "failed: " and the failure.
  std::string call(hub::DoorRef door, std::string name, const char* arguments = "{}") {
    // The loop runs on the calling thread until the call has finished, so the result is ready when
    // f.get() asks for it, and the news it caused can be read after call() returns.
    asio::io_context io;
    auto f = asio::co_spawn(io, hub::dispatch_tool_call(std::move(name), parse_json(arguments).value(), door, state),
                            asio::use_future);
    io.run();
    auto r = f.get();
    return r ? to_json(*r) : "failed: " + r.error();
  }
};

}  // namespace

TEST(Doors, KeysReplacementAndClosing) {
  Tools t;
  // No server runs here; the port is set by hand so that the address can be compared.
  t.state->port = 4242;
  std::string a = hub::open_tool_door(*t.state, "p1", "/w/a", "codex");
  std::string b = hub::open_tool_door(*t.state, "p1", "/w/b", "codex");
  std::string local = hub::open_tool_door(*t.state, "p1", "/w/b", "local");
  ASSERT_TRUE(b.starts_with("http://127.0.0.1:4242/"));
  std::string key = b.substr(b.rfind('/') + 1);
  // The key is two random UUIDs (version 4) without dashes, 32 hex digits each. Digit 12 of a UUID
  // is its version, 4, and digit 16 its variant, one of 8, 9, a or b; in the second one they sit
  // at 44 and 48.
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(key[12], '4');
  EXPECT_EQ(key[44], '4');
  EXPECT_NE(std::string("89ab").find(key[16]), std::string::npos);
  EXPECT_NE(std::string("89ab").find(key[48]), std::string::npos);
  // The second door for the same pane and kind replaced the first, although its folder differs.
  // The "local" door of that pane is another kind and stays.
  EXPECT_FALSE(hub::find_door(*t.state, a.substr(a.rfind('/') + 1)));
  EXPECT_EQ(hub::find_door(*t.state, key)->work_folder, "/w/b");
  EXPECT_TRUE(hub::find_door(*t.state, local.substr(local.rfind('/') + 1)));
  // Closing takes the whole address or the bare key, and ignores a key that it does not know.
  hub::close_tool_door(*t.state, b);
  hub::close_tool_door(*t.state, local.substr(local.rfind('/') + 1));
  hub::close_tool_door(*t.state, "nothing-like-a-key");
  EXPECT_TRUE(t.state->doors.empty());
  EXPECT_EQ(hub::open_tool_door(*t.state, "p1", "/w", "draw").size(), 22u + 64u);
  EXPECT_FALSE(t.state->doors.begin()->second->file_tools);
}

TEST(ToolCalls, RoutesByNameAndDoor) {
  Tools t;
  auto claude = t.door("p1", "claude"), draw = t.door("p2", "draw"), codex = t.door("p3", "codex"),
       gemini = t.door("p4", "gemini");
  // The refusal is worded by the group a tool belongs to: files, checklist or browser.
  const std::string closed = "failed: The user is not waiting for an answer right now, so file tools are closed.";
  // Nobody waits yet.
  EXPECT_EQ(t.call(claude, "read_file"), closed);
  EXPECT_EQ(t.call(claude, "checklist"), "failed: The user is not waiting for an answer right now.");
  EXPECT_EQ(t.call(claude, "browser_open"), "failed: The user is not waiting for an answer right now, so the browser is closed.");
  for (const char* pane : {"p1", "p2", "p3", "p4"}) t.answering(pane);
  // A tool that a door does not offer gets the same answer as one that does not exist, and names
  // are compared with their case. The other rows get as far as the tool's own checks: a prompt of
  // spaces counts as missing, while "a cat" goes on to the answer that pictures cannot be made.
  const struct {
    hub::DoorRef door;
    const char* name;
    const char* arguments;
    const char* answer;
  } cases[] = {
      {draw, "read_file", "{}", "failed: There is no such tool"},
      {draw, "browser_open", "{}", "failed: There is no such tool"},
      {draw, "wait_for_user", "{}", "failed: There is no such tool"},
      {claude, "Read_file", "{}", "failed: There is no such tool"},
      {claude, "", "{}", "failed: There is no such tool"},
      {claude, "look_at_screen", "{}", "failed: There is no such tool"},  // screen help is off
      {codex, "checklist", "{}", "failed: There is no such tool"},       // only Claude's chats have it here
      {claude, "read_file", "{}", "failed: Give a path"},
      {claude, "run_command", "{}", "failed: There is no command with that name. Only the user can add one."},
      {claude, "browser_open", "{}", "failed: The browser is not ready"},
      {claude, "make_picture", R"({"prompt":"   "})", "failed: Give a prompt"},
      {draw, "make_picture", R"({"prompt":"a cat"})", "failed: Pictures cannot be made right now"},
      {draw, "use_skill", R"({"name":"x"})", "failed: Skills are not ready"},
      {gemini, "wait_for_user", R"({"ticket":1})", "failed: There is nothing to wait for with that ticket"},
      {gemini, "wait_for_user", R"({"ticket":"1"})", "failed: There is nothing to wait for with that ticket"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.call(c.door, c.name, c.arguments), c.answer) << c.door->kind << " " << c.name;
}

TEST(ToolCalls, ChecklistAndSkillReachTheAnswer) {
  Tools t;
  auto claude = t.door("p1", "claude");
  t.answering("p1");
  std::string steps = "[";
  for (int i = 0; i < 35; ++i) steps += std::string(i ? "," : "") + R"({"text":"step )" + std::to_string(i) + R"(","state":"in_progress"})";
  steps += "]";
  EXPECT_EQ(t.call(claude, "checklist", (R"({"steps":)" + steps + "}").c_str()), R"([{"type":"text","text":"Shown."}])");
  auto plan = parse_json(t.news.back()).value().at("plan").as_array();
  // Of the 35 steps sent, 30 are kept.
  EXPECT_EQ(plan.size(), 30u);
  t.call(claude, "checklist", (R"({"steps":[{"text":")" + std::string(250, 'x') + R"(","state":"done"}]})").c_str());
  // A text of 250 characters is cut to 200, and the unknown state "done" becomes "pending".
  EXPECT_EQ(t.news.back(), R"({"plan":[{"text":")" + std::string(200, 'x') + R"(","state":"pending"}]})");

  auto skills = std::make_shared<rules::SkillsList>();
  skills->scanned = true;
  std::filesystem::create_directories(t.work.path / "tidy");
  write_file(t.work.path / "tidy" / "SKILL.md", "Tidy up.");
  skills->skills.push_back({"tidy", t.work.path / "tidy", "Codex"});
  t.state->skills = skills;
  t.news.clear();
  // The leading slash and the capital letter do not matter: "/Tidy" finds the skill "tidy", and
  // the news uses the name as it was asked for.
  EXPECT_EQ(t.call(claude, "use_skill", R"({"name":"/Tidy"})"), R"([{"type":"text","text":"Skill \"tidy\" (from Codex):\n\nTidy up."}])");
  ASSERT_EQ(t.news.size(), 2u);
  EXPECT_EQ(t.news[0], R"({"status":"Opening the skill /Tidy"})");
  EXPECT_TRUE(t.news[1].starts_with(R"({"step":{"id":"file)")) << t.news[1];
  EXPECT_NE(t.news[1].find(R"("kind":"skill","text":"/Tidy","done":true)"), std::string::npos);
  // Another folder than the one the answer works in is closed.
  auto elsewhere = hub::find_door(*t.state, [&] {
    // Same pane but another folder. Being of the kind "local", this door does not replace the
    // claude one.
    auto url = hub::open_tool_door(*t.state, "p1", t.data.path, "local");
    return url.substr(url.rfind('/') + 1);
  }());
  EXPECT_EQ(t.call(elsewhere, "use_skill", R"({"name":"tidy"})"),
            "failed: The user is not waiting for an answer right now, so file tools are closed.");
}

// A closing slash, a doubled slash and a "." part make no difference, while letter case and a
// missing leading slash do.
TEST(PaneTools, FoldersCompareByTheirParts) {
  EXPECT_TRUE(tools::same_folder("/work/app", "/work/app/"));
  EXPECT_TRUE(tools::same_folder("/work/./app", "/work//app"));
  EXPECT_FALSE(tools::same_folder("/work/app", "/Work/app"));
  EXPECT_FALSE(tools::same_folder("/work/app", "work/app"));
}

TEST(ToolCalls, ViewPictureShowsTheAgentAndKeepsACopy) {
  Tools t;
  std::filesystem::create_directories(t.data.path / "pictures");
  auto claude = t.door("p1", "claude");
  // Whether the user waits is checked before the arguments: the same call without a path gets
  // "Give a path" once the pane is answering.
  EXPECT_EQ(t.call(claude, "view_picture"), "failed: The user is not waiting for an answer right now, so file tools are closed.");
  t.answering("p1");
  // Eight signature bytes and " tiny" make 13. The file is named .jpg on purpose: the reported
  // type and the ending of the kept copy follow the content, not the name.
  const std::string png("\x89PNG\r\n\x1a\n tiny", 13);
  write_file(t.work.path / "photo.jpg", png);
  // The length is given because the text starts with zero bytes, which would end a plain C string:
  // 4 + 8 + 6 = 18.
  write_file(t.work.path / "a.avif", std::string("\0\0\0\x1c" "ftypavif extra", 18));
  write_file(t.work.path / ".env", "SECRET=1");
  EXPECT_EQ(t.call(claude, "view_picture"), "failed: Give a path");
  EXPECT_EQ(t.call(claude, "view_picture", R"({"path":"a.avif"})"), "failed: That kind of picture cannot be opened here");
  EXPECT_TRUE(t.call(claude, "view_picture", R"({"path":".env"})").starts_with("failed: "));
  // None of the refused calls left anything in the chat.
  EXPECT_TRUE(t.news.empty());
  std::string seen = t.call(claude, "view_picture", R"({"path":"photo.jpg"})");
  EXPECT_NE(seen.find(R"({"type":"image","data":")" + base64_encode(png) + R"(","mimeType":"image/png"})"), std::string::npos) << seen;
  ASSERT_EQ(t.news.size(), 1u);
  auto item = parse_json(t.news[0]).value();
  EXPECT_EQ(item.at("status"), "Looking at photo.jpg");
  std::string kept(item.at("step").at("pics").at(0).at("path").as_string());
  EXPECT_TRUE(kept.ends_with(".png")) << kept;
  EXPECT_EQ(corvella::test::read_file(kept), png);
  // The chat points to a copy in the data folder, not to the file in the work folder.
  EXPECT_EQ(std::filesystem::path(kept).parent_path(), t.data.path / "pictures");
}
