/*
 * Runs the commands that load and save the chat list against a real store in a temporary folder,
 * and checks their answers, the files left on disk and the events sent to windows. The `ChatList`
 * fixture builds the states the commands ask for and keeps handles to them, so a test can set up
 * or inspect what a command sees. `start` hands a command to the runtime and returns a future,
 * `wait` puts a time limit on it, and the other helpers are built on these two. Who may save which
 * chat depends on `wins->held`, which a test fills through `hold` before it saves from a window
 * other than the main one. Other tests call the sync functions directly, and the last one runs the
 * separate `corvella-cmd` program.
 */
#include "shell/chats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <future>
#include <regex>

#include <sys/stat.h>
#include <sys/wait.h>

#include "core/app_state.h"
#include "page_calls.h"
#include "shell/own_window.h"
#include "sync/chat_list.h"
#include "sync/sync.h"
#include "test_support.h"
#include "util/safe.h"
#include "util/text.h"

using namespace corvella;
using corvella::test::read_file;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;
using corvella::test::write_file;
namespace fs = std::filesystem;

namespace {

// The entries as the command table declares them; the table's own once its line points at the body.
const Command load_entry{"load", run_as_task(load), {state<App>("app"), state<sync::Sync>("sy")}};
const Command save_entry{"save",
                         run_as_task(save),
                         {state<App>("app"), state<sync::Sync>("sy"), state<own_window::Windows>("wins"),
                          calling_window, arg("chats", Kind::json), arg("last", Kind::json), arg("trio", Kind::json)}};
// This command and `load_messages` work as a pair over the same `StartingList`: this one fills it
// with the chats it has read, and the other hands them out until none is left.
const Command load_rows_entry{
    "load_rows", run_as_task(load_rows), {state<App>("app"), state<sync::Sync>("sy"), state<StartingList>("starting")}};
// `round` says which `load_rows` answer the positions in `at` refer to, so that a late request
// can't pick chats from a newer list.
const Command load_messages_entry{"load_messages",
                                  run_as_task(load_messages),
                                  {state<StartingList>("starting"), arg("round", Kind::whole), arg("at", Kind::json_list)}};
const Command save_one_entry{
    "save_one", run_as_task(save_one), {state<App>("app"), state<own_window::Windows>("wins"), calling_window, arg("chat", Kind::json)}};

// The table's entry is taken when the name is there and its body is more than the `not_built_task`
// placeholder; otherwise the test's own entry runs. Both outlive the call, so a reference can be
// returned.
const Command& entry(const Command& ours) {
  const Command* wired = find_command(ours.name);
  return wired && wired->body.task != not_built_task ? *wired : ours;
}

// For text that must parse: the result is unwrapped without looking for an error.
json::value parsed(std::string_view text) { return parse_json(text).value(); }

// A chat of today's page: one pane, `count` messages with ids, texts marked with `mark`.
json::value chat(std::string id, int count, std::string mark = "") {
  // `chat("a", 2, "r1-")` gives the messages a-0 (user, "r1-0") and a-1 (assistant, "r1-1"). The
  // ids don't depend on `mark`, so two versions of a chat differ in their texts alone.
  json::array messages;
  for (int k = 0; k < count; ++k)
    messages.push_back(json::object{{"id", id + "-" + std::to_string(k)},
                                    {"role", k % 2 ? "assistant" : "user"},
                                    {"text", mark + std::to_string(k)}});
  // One pane whose messages have ids is a shape that loading and saving leave unchanged, which
  // lets tests compare the stored list directly with what they sent.
  return json::object{{"id", id},
                      {"title", "Chat " + id},
                      {"panes", json::array{json::object{{"id", "p-" + id},
                                                         {"pick", json::object{{"kind", "claude"}, {"model", "opus"}}},
                                                         {"messages", std::move(messages)}}}}};
}

// As the set-up step leaves the states that the chat list uses, over one store in a temporary folder.
struct ChatList : ::testing::Test {
  // Members are built in this order and destroyed in reverse, so the folder exists before the
  // store opens it and goes after the fixture's other members are destroyed.
  TempDir home;
  StoreHandle store = std::make_shared<Store>(home.path);
  Runtime runtime{4, 4};
  HeadlessShell shell;
  // Takes the shell and the runtime, which must therefore be declared above it.
  AppHandle app = std::make_shared<Application>(shell, runtime, true);
  std::shared_ptr<sync::Sync> sy = sync::start_sync(home.path, store);
  std::shared_ptr<own_window::Windows> wins = std::make_shared<own_window::Windows>();
  std::shared_ptr<StartingList> starting = std::make_shared<StartingList>();

  // The registry gets the very pointers that the fixture keeps, and `App` gets the same store as
  // the sync side. A change a test makes through `wins`, `sy` or `starting` is thus what the
  // commands see.
  ChatList() {
    auto shared = std::make_shared<App>();
    shared->store = store;
    app->registry.put(sy);
    app->registry.put(shared);
    app->registry.put(wins);
    app->registry.put(starting);
  }

  fs::path file(std::string_view name) const { return home.path / name; }

  // Doesn't wait for the answer, so two commands can be under way at once. The call and the future
  // for its reply are separate parts of `p`, so the reply can still be moved out after the call is
  // gone.
  std::future<Result<json::value>> start(const Command& command, json::value args, std::string window = "main") {
    test::PageCall p(std::string(command.name), std::move(args), std::move(window));
    run_command(entry(command), app, std::move(p.call));
    return std::move(p.reply);
  }
  // A command that doesn't answer within 30 seconds becomes a failed result instead of hanging the
  // test run. `get` empties the future, so a future that has answered can't be waited for again.
  static Result<json::value> wait(std::future<Result<json::value>>& f) {
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return fail("no answer");
    return f.get();
  }
  Result<json::value> call(const Command& command, json::value args, std::string window = "main") {
    auto f = start(command, std::move(args), std::move(window));
    return wait(f);
  }

  // A failed load is recorded as a test failure and gives a null value, so the test goes on and
  // its own comparison fails as well.
  json::value load_chats() {
    auto r = call(load_entry, json::object());
    EXPECT_TRUE(r) << r.error();
    return r ? r->at("chats") : json::value();
  }
  // Sends `last` and `trio` as null; a test that is about the settings calls `save_entry` itself.
  Result<json::value> save_list(json::value chats, std::string window = "main") {
    return call(save_entry, json::object{{"chats", std::move(chats)}, {"last", nullptr}, {"trio", nullptr}}, window);
  }
  // The window has no default here, because it decides whether the chat may be saved.
  Result<json::value> save_chat(json::value one, std::string window) {
    return call(save_one_entry, json::object{{"chat", std::move(one)}}, window);
  }
  // Reads the file itself rather than asking a command, so it shows what really reached the disk.
  json::value stored() { return parsed(read_file(file("chats.json"))); }
  // Replaces whatever the window held before. Command bodies run on the runtime's threads and use
  // the same map, hence the lock. A key is a chat id, or an app and an id such as "claude:x1" for
  // a chat copied from that app.
  void hold(std::string label, std::vector<std::string> keys) {
    std::lock_guard lock(wins->held_lock);
    wins->held[label] = std::move(keys);
  }
};

// Keeps the list's order, which several tests check. It expects an id in each entry, so it doesn't
// suit lists with loose strings in them.
std::vector<std::string> ids_of(const json::value& chats) {
  std::vector<std::string> out;
  for (const auto& c : chats.as_array()) out.emplace_back(c.at("id").as_string());
  return out;
}

}  // namespace

TEST(MessageId, StableFromChatPositionRoleAndTheFirst200Characters) {
  // 199 one-byte characters, so the next character added is the 200th.
  std::string long_text(199, 'a');
  auto id = [](const std::string& message, std::string chat = "c1", std::uint64_t at = 0) {
    return sync::message_id(chat, at, parse_json(message).value());
  };
  EXPECT_EQ(id(R"({"id":"kept","text":"x"})"), "kept");
  // The hashed text is chat, position, role and text joined by "|". The role goes in as JSON, so
  // it keeps its quotes, while a missing one is a bare null as on the next line. The id is "h" and
  // the first 32 hex digits of the hash.
  EXPECT_EQ(id(R"({"role":"user","text":"hi"})"), "h" + sha256_hex(R"(c1|0|"user"|hi)").substr(0, 32));
  EXPECT_EQ(id(R"({"text":"hi"})"), "h" + sha256_hex("c1|0|null|hi").substr(0, 32));
  // An id that isn't a string doesn't count as one, and a missing text is hashed as empty.
  EXPECT_EQ(id(R"({"id":7,"role":"user"})"), "h" + sha256_hex(R"(c1|0|"user"|)").substr(0, 32));
  EXPECT_THAT(id(R"({"role":"user","text":"hi"})"), ::testing::MatchesRegex("h[0-9a-f]{32}"));

  // Characters, not bytes: the 200th is a two-byte one, whole, and what follows it does not count.
  std::string at200 = R"({"role":"user","text":")" + long_text + "é";
  EXPECT_EQ(id(at200 + R"(tail one"})"), id(at200 + R"(other tail"})"));
  // In UTF-8, é is C3 A9 and è is C3 A8. A cut after 200 bytes would keep 199 letters and the
  // shared C3, and these two ids would come out equal.
  EXPECT_NE(id(at200 + R"("})"), id(R"({"role":"user","text":")" + long_text + R"(è"})"));
  // The same words at another position or in another chat must get another id, or two messages
  // would share one.
  EXPECT_NE(id(R"({"role":"user","text":"hi"})"), id(R"({"role":"user","text":"hi"})", "c1", 1));
  EXPECT_NE(id(R"({"role":"user","text":"hi"})"), id(R"({"role":"user","text":"hi"})", "c2"));
}

TEST_F(ChatList, OldChatsWithSeveralPanesSplitByModel) {
  // The split looks up model names here, so the file must be in place before it runs. "claude"
  // stands twice on purpose: sonnet is listed in the second group, isn't found, and its bare id
  // ends up in the title.
  write_file(file("models.json"), R"([{"id":"claude","models":[{"id":"opus","name":"Opus"}]},{"id":"claude","models":[{"id":"sonnet","name":"Sonnet"}]}])");
  struct Case {
    const char* what;
    const char* chat;
    std::vector<std::string> titles;  // of the chats it becomes
    // Whether the split had to alter the chat. Giving a pane an empty message list counts as a
    // change; a chat reported as unchanged must come back equal to the original.
    bool changed;
  };
  // The part in brackets is the model's name if models.json has it ("Opus"), else the model's id
  // ("g5"), "Auto" for an automatic pick and "AI" when the pane has no pick. It is added when the
  // chat splits into several; a chat that stays single keeps its title.
  const Case cases[] = {
      {"three panes with messages",
       R"({"id":"c","title":"T","panes":[{"pick":{"kind":"claude","model":"opus"},"messages":[]},{"pick":{"kind":"auto"},"messages":[]},{"pick":{"kind":"claude","model":"sonnet"},"messages":[]}],"x":1})",
       {"T (Opus)", "T (Auto)", "T (sonnet)"},  // only the first group of a kind is looked in
       true},
      {"untitled, model unknown or missing", R"({"id":"c","panes":[{"pick":{"kind":"gpt","model":"g5"},"messages":[]},{"messages":[]}]})",
       {"New chat (g5)", "New chat (AI)"}, true},
      {"a second pane without messages is dropped", R"({"id":"c","title":"T","panes":[{"messages":[]},{"id":"b"}]})", {"T"}, true},
      {"one pane without messages gets an empty list", R"({"id":"c","title":"T","panes":[{"id":"a"}]})", {"T"}, true},
      {"one pane with messages stays", R"({"id":"c","title":"T","panes":[{"messages":[]}]})", {"T"}, false},
      {"no panes list stays", R"({"id":"c","title":"T","panes":{}})", {"T"}, false},
  };
  // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8, 9,
  // a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json::value original = parsed(c.chat);
    // The string checks that an entry which isn't a chat passes through and keeps its place at the
    // end; it is the extra one in the size check below.
    auto split = sync::chat_from_panes(*sy, json::array{original, "not a chat"});
    EXPECT_EQ(split.changed, c.changed);
    auto& list = split.chats.as_array();
    ASSERT_EQ(list.size(), c.titles.size() + 1);
    EXPECT_EQ(list.back(), "not a chat");
    for (std::size_t i = 0; i < c.titles.size(); ++i) {
      const auto& one = list[i].as_object();
      EXPECT_EQ(one.at("title"), json::value(c.titles[i]));
      // The first part keeps the chat's id, so what refers to the old chat still finds it; the
      // further parts get new random ids.
      if (i == 0) EXPECT_EQ(one.at("id"), "c");
      else EXPECT_TRUE(std::regex_match(std::string(one.at("id").as_string()), uuid)) << one.at("id");
      // The checks below need a real pane list, which the unchanged case with `"panes":{}` doesn't
      // have.
      if (!c.changed) continue;
      EXPECT_EQ(one.at("panes").as_array().size(), 1u);
      EXPECT_TRUE(one.at("panes").at(0).at("messages").is_array());
      // Every other key of the chat comes along in its place.
      std::vector<std::string> keys, want;
      for (const auto& kv : one) keys.emplace_back(kv.key());
      for (const auto& kv : original.as_object()) want.emplace_back(kv.key());
      // A chat without a title gains that key at its end, after its own keys.
      if (!original.as_object().contains("title")) want.emplace_back("title");
      EXPECT_EQ(keys, want);
    }
    if (!c.changed) {
      EXPECT_EQ(list[0], original);
    }
  }
  // Something other than a list gives an empty list, not an error.
  EXPECT_EQ(sync::chat_from_panes(*sy, json::object{{"a", 1}}).chats, json::array());
}

TEST_F(ChatList, AnOldThreePaneListKeepsItsIdsAcrossLoadsAndSaves) {
  const std::string old =
      R"([{"id":"old","title":"Trip","panes":[)"
      R"({"pick":{"kind":"auto"},"messages":[{"role":"user","text":"where"},{"role":"assistant","text":"there"}]},)"
      R"({"pick":{"kind":"claude","model":"opus"},"messages":[{"role":"user","text":"where"}]},)"
      R"({"pick":{"kind":"codex","model":"gpt"},"messages":[{"role":"user","text":"where"}]}]},)"
      R"({"id":"plain","panes":[{"messages":[{"role":"user","text":"hi"}]}]}])";
  write_file(file("chats.json"), old);

  // The first load only copies and splits: nothing is numbered or written yet.
  json::value first = load_chats();
  EXPECT_EQ(read_file(file("chats.json")), old);
  EXPECT_EQ(read_file(file("chats before sync.json")), old);
  // Three parts of "old" plus "plain" make four.
  ASSERT_EQ(first.as_array().size(), 4u);
  EXPECT_EQ(first.at(0).at("title"), "Trip (Auto)");
  EXPECT_FALSE(first.at(0).at("panes").at(0).at("messages").at(0).as_object().contains("id"));

  // The page saves what it got, and from then on every load and save gives the same ids.
  ASSERT_TRUE(save_list(first));
  json::value second = load_chats();
  // The second and third parts of "old" got random ids during the first load. They stay the same
  // because the save put the split list on disk, so there is nothing left to split.
  EXPECT_EQ(ids_of(second), ids_of(first));
  const auto& kept = second.at(0).at("panes").at(0).at("messages");
  // The first part kept the id "old", and a position counts within the pane's own messages, so
  // "there" is at 1.
  EXPECT_EQ(kept.at(1).at("id"), json::value(sync::message_id("old", 1, parsed(R"({"role":"assistant","text":"there"})"))));
  ASSERT_TRUE(save_list(second));
  json::value third = load_chats();
  // A second round of save and load adds nothing: messages that have ids keep them.
  EXPECT_EQ(third, second);
  EXPECT_EQ(stored(), second);
  EXPECT_EQ(read_file(file("chats before sync.json")), old);

  // The keys present on this computer now name every chat and message.
  std::lock_guard hold(sy->seen_keys_lock);
  // A chat's key is "c/" and its id, a message's key "m/", the chat's id, "/" and the message's
  // id. The map is shared with the commands, so its lock is held while it is read.
  for (const auto& c : third.as_array()) {
    std::string id(c.at("id").as_string());
    EXPECT_TRUE(sy->seen_keys.contains("c/" + id)) << id;
    for (const auto& m : c.at("panes").at(0).at("messages").as_array())
      EXPECT_TRUE(sy->seen_keys.contains("m/" + id + "/" + std::string(m.at("id").as_string())));
  }
}

TEST_F(ChatList, TheCopyBeforeSyncIsMadeOnceAndOnlyFromAFile) {
  // No list yet: no copy, and the section starts as an empty list.
  EXPECT_EQ(load_chats(), json::array());
  EXPECT_FALSE(fs::exists(file("chats before sync.json")));
  // Loading is what writes this file; nothing has been saved yet.
  EXPECT_EQ(read_file(file("chats.json")), "[]");

  // The load above found no file and so had nothing to copy. That must not use up the one copy,
  // which is still due when a file with chats turns up.
  fs::remove(file("chats.json"));
  const std::string original = to_json(json::array{chat("a", 2)});
  write_file(file("chats.json"), original);
  EXPECT_EQ(load_chats(), parsed(original));  // the first load, which copies
  ASSERT_TRUE(save_list(json::array{chat("b", 1)}));
  EXPECT_EQ(load_chats(), json::array{chat("b", 1)});
  // The list has been replaced and loaded again since, yet the copy still holds the text from
  // before the first save.
  EXPECT_EQ(read_file(file("chats before sync.json")), original);
}

TEST_F(ChatList, KeysTheBackendDoesNotReadComeBackAsSentInTheirOrder) {
  // The keys that stay on this computer, and the page's own, in an order no writer would choose.
  const std::string sent =
      R"([{"want":5,"zeta":{"b":1,"a":[2,{"y":null,"x":"é"}]},"id":"k","loading":true,"folder":"/home/u/p",)"
      R"("more":"m","panes":[{"messages":[{"text":"a","z":1,"id":"m1","role":"user"}],"pick":{"kind":"auto"},"id":"p"}],)"
      R"("folderAway":{"on":"other"},"title":"K"},"loose",{"id":"n","panes":[{"messages":["odd",{"role":"user","text":"b"}]}]}])";
  ASSERT_TRUE(save_list(parsed(sent)));

  // Only the message without an id gains one, at its end; its position counts the odd entry before it.
  json::value expected = parsed(sent);
  expected.at(2).at("panes").at(0).at("messages").at(1).as_object()["id"] =
      sync::message_id("n", 1, parsed(R"({"role":"user","text":"b"})"));
  // Comparing the serialised text, not the values, is what pins the order of the keys.
  EXPECT_EQ(read_file(file("chats.json")), to_json(expected));
  EXPECT_EQ(to_json(load_chats()), to_json(expected));

  // A long list is written in parts; the text is the same as one writer would make.
  json::array many;
  // A third of the entries are the same chat "k" with its unusual keys, so repeated ids must be
  // kept as sent. The rest have 0 to 3 messages; `c4`, for instance, has none. As the messages all
  // have ids, the text must come back without any addition.
  for (int i = 0; i < 150; ++i) many.push_back(i % 3 ? chat("c" + std::to_string(i), i % 4) : parsed(sent).at(0));
  ASSERT_TRUE(save_list(many));
  EXPECT_EQ(read_file(file("chats.json")), to_json(many));
}

TEST_F(ChatList, SaveAndSaveOneFromTwoWindowsAtOnceBothSurvive) {
  ASSERT_TRUE(save_list(json::array{chat("a", 2), chat("b", 2)}));
  hold("chat-1", {"a"});
  // Which of the two saves gets in first isn't fixed, and either order must end in the same list.
  // Repeating it gives both orders a chance to occur.
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE(round);
    std::string mark = "r" + std::to_string(round) + "-";
    // The main window has an older copy of a, or the last one it heard of; only a's own window changes it.
    json::value main_list = json::array{stored().at(0), chat("b", 2, mark)};
    // In odd rounds the main window sends the very first version of a, in even rounds the one
    // stored a round ago. Neither may replace what a's own window saves.
    if (round % 2) main_list.as_array()[0] = chat("a", 2);
    // Both commands are started before either is waited for, so they can overlap. The version of a
    // sent by its window has two messages like the stored one, and so a stays at index 0.
    auto from_main = start(save_entry, json::object{{"chats", main_list}, {"last", nullptr}, {"trio", nullptr}});
    auto from_own = start(save_one_entry, json::object{{"chat", chat("a", 2, mark)}}, "chat-1");
    ASSERT_TRUE(wait(from_main));
    ASSERT_TRUE(wait(from_own));
    json::value now = stored();
    EXPECT_EQ(now.as_array().size(), 2u);
    EXPECT_EQ(now.at(0), chat("a", 2, mark));
    EXPECT_EQ(now.at(1), chat("b", 2, mark));
  }
  // A held chat that the main list has lost is kept, at the end.
  ASSERT_TRUE(save_list(json::array{chat("c", 1)}));
  // No window holds b, so the main window's list decides and b is gone.
  EXPECT_EQ(ids_of(stored()), (std::vector<std::string>{"c", "a"}));
}

TEST_F(ChatList, SaveOneSavesOnlyWhatItsWindowHolds) {
  ASSERT_TRUE(save_list(json::array{chat("b", 1), chat("a", 5), chat("other", 1)}));
  hold("chat-1", {"a", "claude:x1"});
  hold("chat-2", {"other"});
  json::value from_claude = chat("copy", 1);
  // App and id together make the key "claude:x1", which chat-1 holds. That is what lets it save
  // this chat although it doesn't hold "copy" yet.
  from_claude.as_object()["from"] = json::object{{"app", "claude"}, {"id", "x1"}};
  struct Case {
    const char* what;
    json::value chat;
    std::string window;
    std::string failure;  // empty: saved
    std::vector<std::string> order;
  };
  // The rows run against one stored list, and each successful save changes what the next row
  // starts from, so their order matters. Chat a is stored with 5 messages: sending 5 leaves it
  // second, while sending 6 moves it to the front.
  const Case cases[] = {
      {"no id", json::object{{"title", "x"}}, "chat-1", "A chat without an id", {}},
      {"an id of 100 bytes", chat(std::string(100, 'i'), 1), "chat-1", "A chat without an id", {}},
      {"the main window", chat("a", 6), "main", "This window holds no chat", {}},
      {"a chat another window holds", chat("other", 2), "chat-1", "This window does not hold that chat", {}},
      {"a stored chat it never held", chat("b", 2), "chat-1", "This window does not hold that chat", {}},
      {"the same count keeps its place", chat("a", 5, "edit"), "chat-1", "", {"b", "a", "other"}},
      {"a grown chat goes first", chat("a", 6), "chat-1", "", {"a", "b", "other"}},
      {"a chat begun here", chat("new", 1), "chat-1", "", {"new", "a", "b", "other"}},
      {"the copy of another app's chat", from_claude, "chat-1", "", {"copy", "new", "a", "b", "other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json::value before = stored();
    auto r = save_chat(c.chat, c.window);
    if (!c.failure.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.failure);
      // A refused save must leave the stored list as it was.
      EXPECT_EQ(stored(), before);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(ids_of(stored()), c.order);
    auto sent = shell.sent();
    // Events pile up over the rows, so the last two are the ones from this save: first the saved
    // chat, then the list of held keys for the main window.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[sent.size() - 2].event, "chat-saved");
    EXPECT_EQ(sent[sent.size() - 2].payload, c.chat);
    EXPECT_EQ(sent.back().event, "away");
    EXPECT_EQ(sent.back().target, "main");
  }
  // Both ids it took over are its own now, and the main window hears so, in byte order.
  EXPECT_EQ(shell.sent().back().payload, parsed(R"(["a","claude:x1","copy","new","other"])"));
  // This version has no `from`, so it is accepted on the strength of the id "copy" that the window
  // took over in the earlier save.
  EXPECT_TRUE(save_chat(chat("copy", 2), "chat-1"));
  EXPECT_EQ(save_chat(chat("copy", 3), "chat-2").error(), "This window does not hold that chat");
}

TEST_F(ChatList, SaveKeepsLastAndTrioAndRefusesWhatItMustNotSave) {
  write_file(file("settings.json"), R"({"theme":"dark","last":1,"zoom":2})");
  ASSERT_TRUE(call(save_entry, parsed(R"({"chats":[],"last":{"kind":"auto"},"trio":null})")));
  // `last` is replaced where it stood and `trio` is added at the end; keys the save doesn't know
  // about keep their value and place.
  EXPECT_EQ(read_file(file("settings.json")), R"({"theme":"dark","last":{"kind":"auto"},"zoom":2,"trio":null})");

  std::string settings = read_file(file("settings.json"));
  std::string chats = read_file(file("chats.json"));
  struct Case {
    const char* args;
    const char* window;
    const char* failure;
  };
  // The shape of `chats` is checked before the window, which is why chat-1 hears "Nothing to save"
  // for an object. The window's name must match exactly: "Main" isn't the main window.
  const Case cases[] = {
      {R"({"chats":{},"last":2,"trio":2})", "main", "Nothing to save"},
      {R"({"chats":{},"last":2,"trio":2})", "chat-1", "Nothing to save"},
      {R"({"chats":[],"last":2,"trio":2})", "chat-1", "Only the main window saves the chat list"},
      {R"({"chats":[],"last":2,"trio":2})", "Main", "Only the main window saves the chat list"},
  };
  for (const auto& c : cases) {
    auto r = call(save_entry, parsed(c.args), c.window);
    ASSERT_FALSE(r) << c.args << " from " << c.window;
    EXPECT_EQ(r.error(), c.failure);
  }
  // The refused calls carried a 2 for `last` and `trio`, which would show here if anything had
  // been written before the checks.
  EXPECT_EQ(read_file(file("settings.json")), settings);
  EXPECT_EQ(read_file(file("chats.json")), chats);

  // A list that cannot be written leaves the settings alone.
  fs::remove(file("chats.json"));
  // A folder in the file's place makes the save fail. The list has to be dealt with before the
  // settings, or `last` would already be 3 when the error comes.
  fs::create_directory(file("chats.json"));
  auto r = call(save_entry, parsed(R"({"chats":[],"last":3,"trio":3})"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), ::testing::StartsWith("Could not save: "));
  EXPECT_EQ(read_file(file("settings.json")), settings);
}

TEST_F(ChatList, LoadAnswersEverythingThePageStartsWith) {
  auto r = call(load_entry, json::object());
  ASSERT_TRUE(r) << r.error();
  // With nothing stored, each part still comes with a value the page can use. The text comparison
  // fixes the order of the keys too.
  EXPECT_EQ(to_json(*r), R"({"chats":[],"settings":{},"models":null,"claudeKey":false,"folders":[],"shelf":{}})");

  write_file(file("settings.json"), R"({"folders":["/a","/b"],"last":{"kind":"auto"}})");
  write_file(file("models.json"), R"([{"id":"claude","models":[]}])");
  write_file(file("shelf.json"), R"({"claude":[]})");
  write_file(file("chats.json"), to_json(json::array{chat("a", 1)}));
  r = call(load_entry, json::object());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(to_json(*r), R"({"chats":)" + to_json(json::array{chat("a", 1)}) +
                             R"(,"settings":{"folders":["/a","/b"],"last":{"kind":"auto"}},"models":[{"id":"claude","models":[]}],)"
                             R"("claudeKey":false,"folders":["/a","/b"],"shelf":{"claude":[]}})");

  // One folder that is not a text empties the list; the settings themselves come as stored.
  write_file(file("settings.json"), R"({"folders":["/a",3]})");
  r = call(load_entry, json::object());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->at("folders"), json::array());
  EXPECT_EQ(r->at("settings"), parsed(R"({"folders":["/a",3]})"));
}

// The main window's start: rows first, then each chat whole, from one reading of the list.
TEST_F(ChatList, RowsComeFirstAndEachChatWholeOnceFromTheSameList) {
  write_file(file("settings.json"), R"({"folders":["/a"],"last":{"kind":"auto"}})");
  // An old chat of two panes: its second half gets a new random id as the list is read.
  json::value two = parsed(R"({"id":"two","title":"T","pinned":true,"panes":[)"
                           R"({"id":"p1","pick":{"kind":"auto"},"messages":[{"id":"m1","role":"user","text":"x"}]},)"
                           R"({"id":"p2","pick":{"kind":"codex"},"messages":[{"id":"m2","role":"user","text":"y"}]}]})");
  // Gives five rows: a at 0, the two halves of "two" at 1 and 2, the string at 3 and "bare" at 4.
  // The positions asked for below refer to these.
  write_file(file("chats.json"), to_json(json::array{chat("a", 3), two, "odd", json::object{{"id", "bare"}}}));

  auto rows = call(load_rows_entry, json::object());
  ASSERT_TRUE(rows) << rows.error();
  // Used to compare the parts other than the chats. This is a reading of its own, so its second
  // half of "two" has another random id and the chat lists can't be compared.
  auto whole = call(load_entry, json::object());
  ASSERT_TRUE(whole) << whole.error();
  std::vector<std::string> keys;
  for (const auto& kv : rows->as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"chats", "settings", "models", "claudeKey", "folders", "shelf", "round"}));
  for (const char* key : {"settings", "models", "claudeKey", "folders", "shelf"}) EXPECT_EQ(rows->at(key), whole->at(key)) << key;

  // Each row is its chat without the panes' messages, every other key in its place.
  const auto& list = rows->at("chats").as_array();
  ASSERT_EQ(list.size(), 5u);
  json::value row_a = chat("a", 3);
  row_a.at("panes").at(0).as_object().erase("messages");
  EXPECT_EQ(to_json(list[0]), to_json(row_a));
  // The raw string needs the delimiter x because the title ends in a bracket followed by a quote,
  // which would close a plain one.
  EXPECT_EQ(to_json(list[1]), R"x({"id":"two","title":"T (Auto)","pinned":true,"panes":[{"id":"p1","pick":{"kind":"auto"}}]})x");
  std::string second_half(list[2].at("id").as_string());
  EXPECT_NE(second_half, "two");
  EXPECT_EQ(list[3], "odd");
  EXPECT_EQ(list[4], json::object({{"id", "bare"}}));

  // Asked in any order, each chat comes whole once; a second ask, a position outside the list, one that
  // is not a whole number and one that holds no chat give null.
  std::uint64_t round = rows->at("round").as_uint64();
  // The answer has one slot for each position asked. 2 and 0 give their chats; the second 2 is
  // already handed over, 9 and -1 lie outside, 1.5 and "0" aren't whole numbers, and 3 is the
  // loose string.
  auto got = call(load_messages_entry,
                  json::object{{"round", round}, {"at", parsed(R"([2, 0, 2, 9, -1, 1.5, "0", 3])")}});
  ASSERT_TRUE(got) << got.error();
  const auto& some = got->as_array();
  ASSERT_EQ(some.size(), 8u);
  // The same random id as in the row shows that the chat comes from the kept list. Reading the
  // file again would have made a new one.
  EXPECT_EQ(some[0].at("id"), json::value(second_half));
  EXPECT_EQ(some[0].at("panes").at(0).at("messages").at(0).at("id"), "m2");
  EXPECT_EQ(some[1], chat("a", 3));
  for (std::size_t i = 2; i < 8; ++i) EXPECT_TRUE(some[i].is_null()) << i;
  // Positions 1 and 4 haven't been handed over yet, so the list must still be there.
  EXPECT_FALSE(starting->chats.empty());

  // Once every chat is handed over the list is let go; a new start keeps a list of its own.
  got = call(load_messages_entry, json::object{{"round", round}, {"at", parsed("[4, 1]")}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->at(0), json::object({{"id", "bare"}}));
  EXPECT_EQ(got->at(1).at("panes").at(0).at("messages").at(0).at("id"), "m1");
  EXPECT_TRUE(starting->chats.empty());
  auto again = call(load_rows_entry, json::object());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->at("round").as_uint64(), round + 1);
  // Position 0 exists in the new list, but the old round number gives null and takes nothing: the
  // request after this one still gets a.
  got = call(load_messages_entry, json::object{{"round", round}, {"at", parsed("[0]")}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, parsed("[null]"));
  got = call(load_messages_entry, json::object{{"round", round + 1}, {"at", parsed("[0]")}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->at(0).at("id"), "a");
}

TEST_F(ChatList, AChatListThatCannotBeReadIsNeverWrittenOver) {
  write_file(file("chats before sync.json"), "old copy");
  // One text is cut off, the other is valid JSON but not a list. Both load as an empty list and
  // leave the file's bytes alone.
  for (const char* bytes : {"[{\"id\":\"a\",", R"({"id":"a"})"}) {
    SCOPED_TRACE(bytes);
    write_file(file("chats.json"), bytes);
    EXPECT_EQ(load_chats(), json::array());
    EXPECT_EQ(read_file(file("chats.json")), bytes);
  }
  EXPECT_EQ(read_file(file("chats before sync.json")), "old copy");

  // Nothing reads these, so nothing may replace them with the few chats that a caller holds.
  struct Unreadable {
    const char* what;
    // `make` puts the obstacle at the given path, and `still_there` checks after the saves that it
    // hasn't been replaced or removed.
    std::function<void(const fs::path&)> make;
    std::function<bool(const fs::path&)> still_there;
  };
  const Unreadable cases[] = {
      {"a folder in the file's place", [](const fs::path& p) { fs::create_directories(p / "inside"); },
       [](const fs::path& p) { return fs::is_directory(p / "inside"); }},
      // No writer ever opens it: a start that waited for one would never come.
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       [](const fs::path& p) { return fs::is_fifo(p); }},
      {"a link that leads back to itself", [](const fs::path& p) { fs::create_symlink(p.filename(), p); },
       [](const fs::path& p) { return fs::is_symlink(p) && fs::read_symlink(p) == p.filename(); }},
  };
  // Without this, the save from chat-1 would be refused because of the window and never get as far
  // as the file.
  hold("chat-1", {"a"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(file("chats.json"));
    c.make(file("chats.json"));
    // The page gets an empty list although the file couldn't be read, so the answer alone doesn't
    // reveal the problem. The saves below have to notice it themselves.
    EXPECT_EQ(test::within_seconds([&] { return load_chats(); }), json::array());
    auto one = test::within_seconds([&] { return save_chat(chat("a", 1), "chat-1"); });
    ASSERT_FALSE(one);
    EXPECT_THAT(one.error(), ::testing::StartsWith("Could not save: chats.json could not be read"));
    auto all = test::within_seconds([&] { return save_list(json::array{chat("b", 1)}); });
    ASSERT_FALSE(all);
    EXPECT_THAT(all.error(), ::testing::StartsWith("Could not save: chats.json could not be read"));
    EXPECT_TRUE(c.still_there(file("chats.json")));
  }
  // Read as unreadable at the start, it is not taken for an empty list by the page's save either.
  fs::remove_all(file("chats.json"));
  ASSERT_EQ(::mkfifo(file("chats.json").c_str(), 0600), 0);
  {
    // With no chat held, the save has none to carry over from the stored list, and it must refuse
    // all the same. The block releases the lock before the commands run.
    std::lock_guard held(wins->held_lock);
    wins->held.clear();
  }
  EXPECT_EQ(test::within_seconds([&] { return load_chats(); }), json::array());
  auto all = test::within_seconds([&] { return save_list(json::array{chat("b", 1)}); });
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), "Could not save: chats.json could not be read: it is not a plain file");
  EXPECT_TRUE(fs::is_fifo(file("chats.json")));
}

TEST_F(ChatList, AListThatCannotBeKeptAsideIsNotWrittenOver) {
  // The old list stays whole somewhere: in its file, or in its damaged copy once that could be made.
  struct Case {
    const char* what;
    const char* bytes;
    // The rows for the main window load first, so that the damage has already been met when the
    // save begins.
    std::function<Result<json::value>(ChatList&)> save;
  };
  const Case cases[] = {
      {"one chat from its own window over a list that does not parse", R"([{"id":"a","panes":[)",
       [](ChatList& t) { return t.save_chat(chat("a", 1), "chat-1"); }},
      {"one chat from its own window over a list of another shape", R"({"id":"a"})",
       [](ChatList& t) { return t.save_chat(chat("a", 1), "chat-1"); }},
      {"the main window's list after a start that found the list damaged", R"([{"id":"a",)",
       [](ChatList& t) {
         t.load_chats();
         return t.save_list(json::array{chat("a", 1)});
       }},
      {"the main window's list after a start that found another shape", R"("chats")",
       [](ChatList& t) {
         t.load_chats();
         return t.save_list(json::array{chat("a", 1)});
       }},
  };
  hold("chat-1", {"a"});
  // With this copy already present, the new copies to look for are the "chats damaged" ones.
  write_file(file("chats before sync.json"), "made before");
  auto copies = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(home.path))
      if (e.path().filename().string().starts_with("chats damaged ")) out.push_back(e.path());
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous row left, so that the single copy counted at the end belongs to
    // this row.
    for (const auto& old : copies()) fs::remove(old);
    write_file(file("chats.json"), c.bytes);
    {
      // Copies fail for as long as this object lives. It ends with the block, which is what lets
      // the same save succeed further down.
      test::FullDiskForCopies full;
      auto r = c.save(*this);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Could not save: chats.json is damaged and no copy of it could be made, so it was left "
                           "as it is. Free some disk space and try again.");
      EXPECT_EQ(read_file(file("chats.json")), c.bytes);
      EXPECT_TRUE(copies().empty());
    }
    // The refusal must not be final: once a copy can be made, the same save goes through, and the
    // damaged bytes are found in that copy.
    auto r = c.save(*this);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(stored(), json::array{chat("a", 1)});
    ASSERT_EQ(copies().size(), 1u);
    EXPECT_EQ(read_file(copies()[0]), c.bytes);
  }
}

TEST(ChatListWrite, AListWrittenBeforeAnyReadIsLookedAtFirst) {
  // A run whose first act is a save (corvella-cmd save, or sync) has not seen the file yet.
  for (const char* bytes : {R"([{"id":"a",)", R"({"id":"a"})"}) {
    SCOPED_TRACE(bytes);
    TempDir home;
    write_file(home.path / "chats.json", bytes);
    // Built by hand rather than with `start_sync`, and nothing is loaded through it, so the write
    // below is its first contact with the file.
    sync::Sync sy;
    sy.store = std::make_shared<Store>(home.path);
    {
      test::FullDiskForCopies full;
      // The copy can't be made here, so the write must fail and leave the bytes in place.
      EXPECT_FALSE(sync::build_chat_list(sy, json::array{chat("b", 1)}));
      EXPECT_EQ(read_file(home.path / "chats.json"), bytes);
    }
    ASSERT_TRUE(sync::build_chat_list(sy, json::array{chat("b", 1)}));
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(home.path))
      if (e.path().filename().string().starts_with("chats damaged ")) kept.push_back(read_file(e.path()));
    // Exactly one copy is expected, holding the damaged text unchanged.
    EXPECT_EQ(kept, std::vector<std::string>{bytes});
  }
}

TEST(ChatListCommand, CorvellaCmdLoadsAndSavesTheList) {
  const char* helpers = std::getenv("CORVELLA_TEST_HELPERS");
  fs::path cmd = fs::path(helpers ? helpers : "") / ".." / "corvella-cmd";
  // `helpers` is tested first, since without the variable the path means nothing. The test is
  // skipped rather than failed when the program isn't there.
  if (!helpers || !fs::exists(cmd)) GTEST_SKIP() << "corvella-cmd is not built beside the tests (" << cmd << ")";
  TempDir home;
  // The program inherits these variables from the test process, so they must be set before it is
  // run; the first points it at the temporary folder.
  ScopedEnv at("CORVELLA_HOME", home.path.c_str()), hidden("CORVELLA_HIDDEN", "1");
  auto run = [&](const std::string& args, const std::string& input = "") {
    // Written even when there is no input, so the program reads an empty file rather than the
    // test's own standard input.
    write_file(home.path / "in.json", input);
    std::string line = "'" + cmd.string() + "' " + args + " < '" + (home.path / "in.json").string() + "' > '" +
                       (home.path / "out.txt").string() + "' 2>&1";
    // `system` returns a wait status, not an exit code. A program that didn't exit normally is
    // reported as -1, which matches no expected code. Its error output goes to the same file as
    // the rest, so refusals can be compared too.
    int status = std::system(line.c_str());
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(home.path / "out.txt"));
  };
  json::value list = json::array{chat("a", 2), chat("b", 1)};
  // With "-" the arguments come from standard input; the refused call at the end passes them on
  // the command line instead.
  auto saved = run("save -", to_json(json::object{{"chats", list}, {"last", {{"kind", "auto"}}}, {"trio", nullptr}}));
  EXPECT_EQ(saved, std::make_pair(0, std::string("null\n")));
  auto loaded = run("load");
  ASSERT_EQ(loaded.first, 0) << loaded.second;
  auto answer = parse_json(loaded.second);
  ASSERT_TRUE(answer) << loaded.second;
  // A second process reads the list, so it can only have come through the disk.
  EXPECT_EQ(answer->at("chats"), list);
  EXPECT_EQ(answer->at("settings").at("last"), parsed(R"({"kind":"auto"})"));
  auto refused = run("save '{\"chats\":{},\"last\":null,\"trio\":null}'");
  // A refusal gives exit code 1 and the plain error text, whereas a successful save prints null
  // and gives 0.
  EXPECT_EQ(refused, std::make_pair(1, std::string("Nothing to save\n")));
}
