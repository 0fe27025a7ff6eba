// Live links into another app's chat: the Claude chat checks over a home laid out as Claude's desktop
// app and Claude Code leave it, the link table, the change stamps, and the waits of the resumed turn,
// with a scripted Codex app-server on PATH.
#include "shelf/resume_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/app_state.h"
#include "core/app_state.h"
#include "shelf/chat_stamp.h"
#include "shelf/claude_link.h"
#include "shelf/open_chat.h"
#include "shelf/resume_turn.h"
#include "test_support.h"
#include "util/text.h"

using namespace corvella;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;

namespace {

using corvella::test::put;

// chat() names the transcript after this id, so a desktop record leads to that file only when its
// cliSessionId holds the same value.
constexpr const char* cli = "0b9e7c2a-1f3d-4e5a-9b8c-7d6e5f4a3b2c";

// Trailing slashes go first, then each character that is not an ASCII letter or digit turns into
// one "-". So "C:\Work\my app\" loses its last backslash, and the colon and the backslash after it
// give the two dashes of "C--Work-my-app". A path of slashes alone leaves an empty name.
TEST(ProjectFolder, NamesAndMatches) {
  EXPECT_EQ(shelf::project_folder_name("/home/me/my app/"), "-home-me-my-app");
  EXPECT_EQ(shelf::project_folder_name("/home/Über"), "-home--ber");
  EXPECT_EQ(shelf::project_folder_name("C:\\Work\\my app\\"), "C--Work-my-app");
  EXPECT_EQ(shelf::project_folder_name("///"), "");
  EXPECT_EQ(shelf::project_folder_name("/a/€x"), "-a--x");  // three bytes, one "-"

  // 211 bytes, past the 200 at which a project folder name is cut. For such a name the first 200
  // bytes are compared without regard to case, and the folder must go on with "-" and at least one
  // more character, as in the last row: 200 + 5 bytes.
  const std::string long_name = "-" + std::string(210, 'a');
  const std::string cut = long_name.substr(0, 200);
  struct Case {
    std::string name, project;
    bool match;
  } cases[] = {
      {"-home-me-my-app", "-home-me-my-app", true},
      {"-home-me-my-app", "-HOME-ME-My-App", true},
      {"-home-me-my-app", "-home-me-my-app2", false},
      {"", "", true},  // never reached: a found transcript always has a project folder
      {"", "-", false},
      {std::string(200, 'b'), std::string(200, 'B'), true},  // 200 bytes: compared whole
      {long_name, cut + "-x", true},                         // 202 bytes with "-" at 200
      {long_name, cut + "-", false},                         // 201 bytes never matches
      {long_name, cut + "x-", false},
      {long_name, "-" + std::string(199, 'A') + "-1234", true},
  };
  for (const auto& c : cases) EXPECT_EQ(shelf::project_folder_matches(c.name, c.project), c.match) << c.name << " / " << c.project;
}

// Upper case, missing dashes, braces and the urn prefix all come down to one lower-case dashed
// form, so ids can be compared as plain strings afterwards. A wrong separator, a missing digit or
// text after the brace gives no id.
TEST(ResumeLink, UuidFormsAndWhys) {
  const std::string id = "9f1c2b3a-4d5e-6f70-8192-a3b4c5d6e7f8";
  for (const char* text : {"9F1C2B3A-4D5E-6F70-8192-A3B4C5D6E7F8", "9f1c2b3a4d5e6f708192a3b4c5d6e7f8",
                           "{9f1c2b3a-4d5e-6f70-8192-a3b4c5d6e7f8}", "urn:uuid:9f1c2b3a-4d5e-6f70-8192-a3b4c5d6e7f8"})
    EXPECT_EQ(uuid_form(text), id) << text;
  for (const char* text : {"", "9f1c2b3a-4d5e-6f70-8192-a3b4c5d6e7f", "9f1c2b3a_4d5e-6f70-8192-a3b4c5d6e7f8",
                           "--resume", "{9f1c2b3a4d5e6f708192a3b4c5d6e7f8}x"})
    EXPECT_FALSE(uuid_form(text)) << text;

  // The kind is matched exactly: "codex" is shown as ChatGPT, while "Codex" falls through to
  // Claude.
  EXPECT_EQ(shelf::not_live_reason("codex", "its file is not on this computer"),
            "Copy: ChatGPT could not be continued (its file is not on this computer).");
  EXPECT_EQ(shelf::not_live_reason("Codex", "x"), "Copy: Claude could not be continued (x).");
  // These two reasons are complete by themselves, so they follow "Copy: " without the sentence
  // about the app, whatever the kind is.
  EXPECT_EQ(shelf::not_live_reason("codex", "on the Mac"), "Copy: on the Mac");
  EXPECT_EQ(shelf::not_live_reason("claude", "Gemini chats can't be continued from here"),
            "Copy: Gemini chats can't be continued from here");
}

// Gives each test its own home, PATH, store and runtime. Members are built in the order written
// and destroyed in reverse, so the paths must come before the environment values made from them,
// and the runtime is gone before the environment is put back.
struct Live : ::testing::Test {
  TempDir tmp;
  // The temporary folder may lie behind a symlink. Resolving it once keeps the paths built here
  // equal to the ones the code under test reports.
  fs::path root = fs::canonical(tmp.path);
  fs::path home = root / "home";
  fs::path bin = root / "bin";
  ScopedEnv home_env{"HOME", home.c_str()};
  ScopedEnv data_env{"XDG_DATA_HOME", nullptr};
  ScopedEnv config_env{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv path_env{"PATH", bin.c_str()};  // no agent program but the ones a test puts there
  Runtime runtime{2, 2};
  std::shared_ptr<App> app = std::make_shared<App>();
  // This is the default XDG data place under HOME, which is why the XDG variables above are
  // overridden: a value from the machine running the tests must not point elsewhere.
  fs::path sessions = home / ".local/share/Claude-Data/main/claude-code-sessions/acct/org";
  fs::path work = root / "work" / "my app";

  Live() {
    fs::create_directories(bin);
    fs::create_directories(work);
    fs::create_directories(home / ".corvella");
    app->store = std::make_shared<Store>(home / ".corvella");
    // A bare pointer to the fixture's member, so no work that uses app->runtime may outlive the
    // test.
    app->runtime = &runtime;
    app->engines = std::make_shared<engines::EngineState>();
    // The link table and the resume times belong to the process, not to app. Without these two
    // resets a pane link or a shortened wait from one test would carry over into the next.
    shelf::forget_all_links();
    engines::resume_times() = {};
  }
  // A turn's end leaves a thread that settles its writes and reads the times meanwhile: they are put back
  // only once every session a turn of the test went into has no writer left.
  ~Live() override {
    // Each session gets at most 500 pauses of 10 ms, about five seconds, so a writer that is not
    // removed delays the end of a test but cannot hang it.
    for (const auto& session : resumed)
      for (int i = 0; i < 500 && shelf::writer_of(session); ++i) std::this_thread::sleep_for(10ms);
    engines::resume_times() = {};
  }

  // Sessions whose turns the destructor waits for. Tests start turns through resume() below so
  // that their session lands here.
  std::set<std::string> resumed;
  // A plain function that returns the coroutine, not a coroutine itself: the insert runs at the
  // call, on the test's thread, before the turn starts. That is why the set needs no lock.
  asio::awaitable<engines::ResumeOutcome> resume(engines::TurnRequest turn, const shelf::Original& o, StopRef stop) {
    resumed.insert(o.session);
    return engines::resume_original(app, std::move(turn), o, std::move(stop));
  }

  // Moves the file's write time into the past, because the waits judge by that time whether
  // another app is still writing.
  static void age(const fs::path& file, std::chrono::milliseconds by) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - by);
  }
  // A chat of the desktop app and its transcript in the project folder named `project`.
  fs::path chat(const std::string& id, const std::string& fields, const std::string& project) {
    // The fields are pasted directly after the sessionId value, so they must be empty or begin
    // with a comma.
    put(sessions / (id + ".json"), R"({"sessionId":")" + id + R"(")" + fields + "}");
    fs::path transcript = home / ".claude/projects" / project / (std::string(cli) + ".jsonl");
    put(transcript, "{\"type\":\"user\"}\n");
    // A minute old, so the transcript does not look as if it is being written right now.
    age(transcript, 60s);
    return transcript;
  }
  // Starts with the comma that chat() needs. The path goes into the JSON unescaped, so it must
  // hold no quote or backslash.
  std::string cwd_field(const std::string& key, const fs::path& folder) { return ",\"" + key + "\":\"" + folder.native() + "\""; }

  // Runs a coroutine on the runtime and blocks the test thread for its result, so it must not be
  // called from within a coroutine. An exception thrown by the coroutine comes out of get().
  template <class T>
  T run(asio::awaitable<T> a) {
    auto done = asio::co_spawn(runtime.io(), std::move(a), asio::use_future);
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
    return done.get();
  }

  // A Codex app-server on PATH that knows `threads` and holds every thread open elsewhere.
  fs::path fake_codex(const std::string& threads) {
    fs::path log = root / "codex.log";
    // The values stand in single quotes in the shell script, so the threads JSON and the paths
    // must hold none. PATH has just the test's bin folder, so sh and node are named by path.
    put(bin / "codex", "#!/bin/sh\nFAKE_THREADS='" + threads + "' FAKE_LOG='" + log.native() + "' exec '" +
                           test::node_program().native() + "' '" +
                           (fs::path(CORVELLA_SOURCE_DIR) / "tests/fakes/codex_resume_server.mjs").native() + "'\n");
    fs::permissions(bin / "codex", fs::perms::owner_all);
    return log;
  }
};

TEST_F(Live, ClaudeChatChecks) {
  const std::string cli_field = std::string(R"(,"cliSessionId":")") + cli + "\"";
  // Derived from the folder with the function the check is built around, so a row matches exactly
  // when one of its recorded folders is work.
  const std::string project = shelf::project_folder_name(work.native());
  fs::path other = root / "elsewhere";
  fs::create_directories(other);

  // A live row names the folder expected in the result, which is the recorded one that matched:
  // with cwd set to another folder, originCwd is used. Rows with a reason leave the folder empty.
  struct Case {
    const char* what;
    std::string fields, project;
    std::string reason;  // empty: live
    fs::path folder;
  } cases[] = {
      {"cwd", cli_field + cwd_field("cwd", work), project, "", work},
      {"cwd in another letter case", cli_field + cwd_field("cwd", work), "-" + project.substr(1), "", work},
      {"originCwd after a cwd that does not match", cli_field + cwd_field("cwd", other) + cwd_field("originCwd", work),
       project, "", work},
      {"neither", cli_field + cwd_field("cwd", other), project, "its folder does not match its transcript", {}},
      {"slashes only", cli_field + R"(,"cwd":"///")", project, "its folder does not match its transcript", {}},
      {"no cli session", cwd_field("cwd", work), project, "this chat has no messages yet", {}},
      {"cli session not a UUID", R"(,"cliSessionId":"--help")" + cwd_field("cwd", work), project,
       "this chat has no messages yet", {}},
  };
  for (const auto& c : cases) {
    // Transcripts are looked for across the project folders, so one left by the row before could
    // be found in place of this row's.
    fs::remove_all(home / ".claude");
    fs::path transcript = chat("local_one", c.fields, c.project);
    auto found = shelf::check_claude_link("local_one");
    if (c.reason.empty()) {
      ASSERT_TRUE(std::holds_alternative<shelf::Original>(found)) << c.what << ": " << std::get<std::string>(found);
      const auto& o = std::get<shelf::Original>(found);
      EXPECT_EQ(o.session, cli) << c.what;
      EXPECT_EQ(o.file, transcript) << c.what;
      EXPECT_EQ(o.folder, c.folder) << c.what;
      // The result also carries the desktop record, which later tells a resumed turn whether
      // Claude's app is busy.
      EXPECT_EQ(o.desk, sessions / "local_one.json") << c.what;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(found)) << c.what;
      EXPECT_EQ(std::get<std::string>(found), c.reason) << c.what;
    }
  }

  EXPECT_EQ(std::get<std::string>(shelf::check_claude_link("local_none")), "Claude's app no longer has this chat");
  // The record is there and names a good folder, but the transcript is gone, so the reason changes
  // from the missing chat to the missing transcript.
  fs::remove_all(home / ".claude");
  put(sessions / "local_one.json", R"({"sessionId":"local_one")" + cli_field + cwd_field("cwd", work) + "}");
  EXPECT_EQ(std::get<std::string>(shelf::check_claude_link("local_one")), "its transcript is not on this computer");
  chat("local_one", cli_field + cwd_field("cwd", work), project);
  // The folder's name still matches the project, so this shows that the folder must also exist on
  // disk.
  fs::remove_all(work);
  EXPECT_EQ(std::get<std::string>(shelf::check_claude_link("local_one")), "its folder is not on this computer any more");
}

TEST_F(Live, StampTranscriptIsRememberedOnlyWhileItIsTheSessionsFile) {
  // The record has no cwd and the project is just "-p". A link check needs a matching folder,
  // while the stamp finds the transcript by its session id alone.
  fs::path transcript = chat("local_one", std::string(R"(,"cliSessionId":")") + cli + "\"", "-p");
  fs::path elsewhere = root / "kept.jsonl";
  put(elsewhere, "x");
  // Another session's file is not taken; the search finds this session's.
  auto found = shelf::find_stamp_transcript("local_one", shelf::StampFile{"another", elsewhere});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->file, transcript);
  // The same session's remembered file is taken without a search.
  found = shelf::find_stamp_transcript("local_one", shelf::StampFile{cli, elsewhere});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->file, elsewhere);
  // A remembered file that was deleted, and nothing to find either.
  fs::remove(elsewhere);
  // Both files have to go: with the transcript still there, the search would find it and hide the
  // failure.
  fs::remove(transcript);
  EXPECT_EQ(shelf::find_stamp_transcript("local_one", shelf::StampFile{cli, elsewhere}).error(),
            "its transcript is not on this computer");
}

TEST_F(Live, LinksAnswerFromThePaneUntilTheChatChanges) {
  fs::path transcript = chat("local_one", std::string(R"(,"cliSessionId":")") + cli + "\"" + cwd_field("cwd", work),
                             shelf::project_folder_name(work.native()));
  // Returns the whole answer as text, so the order of the keys is compared too.
  auto ask = [&](const char* pane, const char* kind, const std::string& id) {
    return json::serialize(run(shelf::resume_link(app, pane, kind, id)));
  };
  EXPECT_EQ(ask("p", "claude", "local_one"), R"({"live":true,"app":"claude"})");
  fs::remove(transcript);
  EXPECT_EQ(ask("p", "claude", "local_one"), R"({"live":true,"app":"claude"})");  // stored, not checked again
  // A pane that has not asked before gets a fresh check, which now sees the missing transcript.
  // Answers are stored per pane, not per chat.
  EXPECT_EQ(ask("q", "claude", "local_one"),
            R"({"live":false,"why":"Copy: Claude could not be continued (its transcript is not on this computer)."})");

  EXPECT_EQ(ask("p", "gemini", "g1"), R"({"live":false,"why":"Copy: Gemini chats can't be continued from here"})");
  // The kind is case-sensitive here as well: the capital G makes it an unknown app.
  EXPECT_EQ(ask("p", "Gemini", "g1"), R"({"live":false,"why":"Copy: Claude could not be continued (there is no such app)."})");
  // A chat id of the form mac:name:local_ followed by a UUID is answered without asking Codex, and
  // no Codex program exists in this test.
  const std::string mac = std::string("mac:studio:local_") + cli;
  EXPECT_EQ(ask("p", "codex", mac), R"({"live":false,"why":"Copy: on the Mac"})");
  // Not a Mac chat id without a UUID after "local_": the Codex check reads it, and refuses it.
  EXPECT_EQ(ask("p", "codex", "mac:studio:local_x"),
            R"({"live":false,"why":"Copy: ChatGPT could not be continued (ChatGPT has no chat with that id)."})");
  // The pane holds one link, the last one asked about, and keeps it even when the answer was not
  // live.
  auto link = shelf::pane_link("p");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->id, "mac:studio:local_x");
}

TEST_F(Live, CodexThreadFileAsksForTheLowerCaseIdAndKeepsOnlyRegularFiles) {
  fs::path file = root / "rollout.jsonl";
  put(file, "{}\n");
  fs::create_directories(root / "a folder");
  const std::string kept = "9f1c2b3a-4d5e-6f70-8192-a3b4c5d6e7f8";
  // What the fake server reports for each thread id: a kept file, an ephemeral thread, a path that
  // is a folder, a null path, and one it leaves unanswered. The id starting with 4 is left out on
  // purpose, to get the "could not find" reason.
  const std::string threads = R"({")" + kept + R"(":{"path":")" + file.native() +
                              R"(","ephemeral":false},)"
                              R"("11111111-2222-3333-4444-555555555555":{"path":")" +
                              file.native() +
                              R"(","ephemeral":true},)"
                              R"("22222222-2222-3333-4444-555555555555":{"path":")" +
                              (root / "a folder").native() +
                              R"("},)"
                              R"("33333333-2222-3333-4444-555555555555":{"path":null},)"
                              R"("55555555-2222-3333-4444-555555555555":{"silent":true}})";
  fs::path log = fake_codex(threads);

  // Asked with upper case and no dashes; the result and the logged request both carry the
  // lower-case dashed id.
  auto found = run(shelf::codex_thread_file(app, "9F1C2B3A4D5E6F708192A3B4C5D6E7F8"));
  ASSERT_TRUE(std::holds_alternative<shelf::Original>(found)) << std::get<std::string>(found);
  EXPECT_EQ(std::get<shelf::Original>(found).session, kept);
  EXPECT_EQ(std::get<shelf::Original>(found).file, file);
  // The log is searched as raw text, so this also fixes the order and spacing of the request's
  // parameters.
  EXPECT_NE(test::read_file(log).find(R"("params":{"threadId":")" + kept + R"(","includeTurns":false})"), std::string::npos);

  struct Case {
    const char* id;
    const char* reason;
  } cases[] = {
      {"11111111-2222-3333-4444-555555555555", "this ChatGPT chat is not kept on disk"},
      {"22222222-2222-3333-4444-555555555555", "its file is not on this computer"},
      {"33333333-2222-3333-4444-555555555555", "its file is not on this computer"},
      {"44444444-2222-3333-4444-555555555555", "ChatGPT could not find this chat"},
      {"not-an-id", "ChatGPT has no chat with that id"},
      // An app-server that never answers holds the check no longer than the other questions of Codex.
      {"55555555-2222-3333-4444-555555555555", "ChatGPT did not answer"},
  };
  // The bound is shared by the process and the fixture does not reset it, so it is exchanged here
  // and put back after the loop. At 1.5 seconds the silent thread fails quickly.
  const auto bound = std::exchange(shelf::codex_answer_bound(), std::chrono::milliseconds(1500));
  for (const auto& c : cases) EXPECT_EQ(std::get<std::string>(run(shelf::codex_thread_file(app, c.id))), c.reason) << c.id;
  shelf::codex_answer_bound() = bound;

  // The stamp of a Codex chat comes from the same file; other kinds have none.
  auto stamp = run(shelf::chat_stamp(app, "codex", kept));
  ASSERT_TRUE(stamp) << stamp.error();
  // The file holds "{}" and a newline, three bytes.
  EXPECT_EQ(json::serialize(stamp->at("size")), "3");
  EXPECT_EQ(run(shelf::chat_stamp(app, "gemini", kept)).error(), "This app's chats are copies");
  EXPECT_EQ(run(shelf::chat_stamp(app, "codex", "11111111-2222-3333-4444-555555555555")).error(),
            "this ChatGPT chat is not kept on disk");
}

TEST_F(Live, StampIsMineWhileWritingAndUntilAnotherProgramWrites) {
  fs::path transcript = chat("local_one", std::string(R"(,"cliSessionId":")") + cli + "\"", "-p");
  // Asks for a new stamp at each call, so the checks below see the effect of the step just before
  // them.
  auto mine = [&] {
    auto stamp = run(shelf::chat_stamp(app, "claude", "local_one"));
    EXPECT_TRUE(stamp) << stamp.error();
    return stamp ? stamp->at("mine").as_bool() : false;
  };
  // Nothing has registered or stamped the session yet, so the transcript counts as another
  // program's.
  EXPECT_FALSE(mine());
  engines::resume_times().settle_step = 20ms;
  shelf::Original o{"claude", cli, transcript, std::nullopt, std::nullopt};
  auto turn = shelf::register_writer(cli, "p");
  test::write_file(transcript, "{\"type\":\"user\"}\n{\"type\":\"assistant\"}\n");
  EXPECT_TRUE(mine());  // a turn of ours writes it now
  // Ends the turn: it records the transcript as our turn left it and then removes the writer. From
  // here on "mine" rests on that record and no longer on the registration.
  engines::settle_writes(o, "p", turn);
  EXPECT_FALSE(shelf::writer_of(cli));
  EXPECT_TRUE(mine());  // as our turn left it
  // One added byte is enough to make the file differ from what was recorded.
  test::write_file(transcript, test::read_file(transcript) + "x");
  EXPECT_FALSE(mine());

  // A later turn that registered meanwhile keeps its registration, and nothing is stamped.
  auto early = shelf::register_writer(cli, "p");
  // Registering again for the same session replaces the earlier turn, so settling with the early
  // one must change nothing.
  auto late = shelf::register_writer(cli, "q");
  engines::settle_writes(o, "p", early);
  EXPECT_TRUE(shelf::is_active_writer(late, cli));
  EXPECT_FALSE(shelf::is_active_writer(early, cli));
  // Removed without settling, so the last recorded state is still the one before the "x", and the
  // chat is not ours.
  shelf::remove_writer(cli, late);
  EXPECT_FALSE(mine());
}

// Gathers the status texts of a turn. The sink is called from the runtime's threads while the test
// reads, hence the lock. It captures this object, so a Collected must outlive the turn it is given
// to.
struct Collected {
  std::mutex lock;
  std::vector<std::string> statuses;
  engines::NewsFn sink() {
    return [this](const json::value& item) {
      // News without a status is passed over, so the lists compared in the tests hold statuses
      // alone.
      if (const auto* s = item.is_object() ? item.as_object().if_contains("status") : nullptr) {
        std::lock_guard hold(lock);
        statuses.emplace_back(s->as_string());
      }
    };
  }
  std::vector<std::string> get() {
    std::lock_guard hold(lock);
    return statuses;
  }
};

// The smallest turn that can be resumed: one user message for Codex. The Claude test changes just
// the kind.
engines::TurnRequest codex_turn(std::string pane, engines::NewsFn news) {
  engines::TurnRequest t;
  t.pane = std::move(pane);
  t.pick = engines::Pick{"codex", "gpt-test", std::nullopt, false};
  t.messages = {engines::Message{"user", "hello", std::nullopt, {}, {}}};
  t.news = std::move(news);
  return t;
}

TEST_F(Live, ARecentlyWrittenFileIsWaitedForWithOneStatusThenBackedUp) {
  // The file is 500 ms old and must be quiet for 1500 ms, so about 1000 ms remain. The lower bound
  // of 900 ms leaves room for timer error, and a wait with some twenty polls must still report a
  // single status.
  engines::resume_times().quiet = 1500ms;
  engines::resume_times().poll = 50ms;
  engines::resume_times().settle_step = 10ms;
  fs::path file = root / "rollout.jsonl";
  put(file, "{}\n");
  age(file, 500ms);
  shelf::Original o{"codex", "aaaaaaaa-2222-3333-4444-555555555555", file, std::nullopt, std::nullopt};
  Collected news;
  auto began = std::chrono::steady_clock::now();
  auto outcome = run(resume(codex_turn("p", news.sink()), o, std::make_shared<StopHandle>()));
  auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(news.get(), (std::vector<std::string>{"Answering in ChatGPT, waiting", "Thinking"}));
  // No Codex here: the chat goes on in a copy, with the program's own first line as the reason.
  EXPECT_EQ(outcome.kind, engines::ResumeOutcome::not_live);
  EXPECT_EQ(outcome.text, "Codex is not installed on this computer. Install it, then try again.");
  // The backup is made before the turn finds out that there is no program, so it exists although
  // the chat goes on in a copy. The search is recursive and looks only at the name, the kind
  // joined to the file name.
  bool backed_up = false;
  for (const auto& e : fs::recursive_directory_iterator(home / ".corvella/originals"))
    backed_up = backed_up || e.path().filename() == "codex-rollout.jsonl";
  EXPECT_TRUE(backed_up);
}

// Keeps the default times: 5 seconds of age plus a wait of 9.5 to 12 puts the default quiet time
// near 15 seconds. The test therefore really takes that long.
TEST_F(Live, AFileWrittenFiveSecondsAgoIsWaitedForAboutTenMore) {
  fs::path file = root / "rollout.jsonl";
  put(file, "{}\n");
  age(file, 5s);
  shelf::Original o{"codex", "eeeeeeee-2222-3333-4444-555555555555", file, std::nullopt, std::nullopt};
  Collected news;
  auto began = std::chrono::steady_clock::now();
  run(resume(codex_turn("p", news.sink()), o, std::make_shared<StopHandle>()));
  auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_GE(waited, 9500ms);
  EXPECT_LT(waited, 12s);
  EXPECT_EQ(news.get(), (std::vector<std::string>{"Answering in ChatGPT, waiting", "Thinking"}));
}

// Two panes go into the same session. The first holds the session's lock while it waits for the
// file, and the second waits for that lock, so each stop is tested in a different wait.
TEST_F(Live, AStoppedTurnLeavesTheLockAndTheWaitsItIsIn) {
  engines::resume_times().poll = 50ms;
  engines::resume_times().settle_step = 10ms;
  fs::path file = root / "rollout.jsonl";
  put(file, "{}\n");  // just written: the first turn waits for the other app with the lock held
  shelf::Original o{"codex", "bbbbbbbb-2222-3333-4444-555555555555", file, std::nullopt, std::nullopt};
  Collected first_news, second_news, third_news;
  auto first_stop = std::make_shared<StopHandle>();
  auto second_stop = std::make_shared<StopHandle>();
  auto first = asio::co_spawn(runtime.io(), resume(codex_turn("p", first_news.sink()), o, first_stop),
                              asio::use_future);
  // The second turn may start only once the first reports its wait, or it could take the lock
  // itself. Each loop gives up after about two seconds and leaves the failure to the checks below.
  for (int i = 0; i < 200 && first_news.get().empty(); ++i) std::this_thread::sleep_for(10ms);
  auto second = asio::co_spawn(runtime.io(), resume(codex_turn("q", second_news.sink()), o, second_stop),
                               asio::use_future);
  for (int i = 0; i < 200 && second_news.get().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(first_news.get(), std::vector<std::string>{"Answering in ChatGPT, waiting"});
  EXPECT_EQ(second_news.get(), std::vector<std::string>{"Answering in another Corvella chat, waiting"});

  // The second is stopped first, while the lock is still taken; stopping the first would free the
  // lock and end the wait under test.
  second_stop->signal();  // waiting for the lock
  ASSERT_EQ(second.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(second.get().text, "Stopped");
  first_stop->signal();  // waiting for the quiet file, lock held
  ASSERT_EQ(first.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(first.get().text, "Stopped");
  // A stopped turn must not leave its registration behind, or the chat would go on counting as
  // being written by us.
  EXPECT_FALSE(shelf::writer_of(o.session));

  // The lock is free again: the next turn takes it at once and gets as far as the missing program.
  age(file, 60s);
  auto third = run(resume(codex_turn("r", third_news.sink()), o, std::make_shared<StopHandle>()));
  EXPECT_EQ(third.kind, engines::ResumeOutcome::not_live);
  // With the file a minute old and the lock free there is no wait, and "Thinking" is not sent
  // either: in these tests it follows a waiting status.
  EXPECT_TRUE(third_news.get().empty());
}

TEST_F(Live, ClaudesAppAnsweringIsWaitedForUntilItsTurnEndsOrTheMessageIsOld) {
  engines::resume_times().poll = 20ms;
  engines::resume_times().app_busy = 1000ms;
  fs::path file = root / "t.jsonl";
  put(file, "{}\n");
  // Old enough that the quiet-file wait is over, so the desktop record alone can cause the
  // waiting.
  age(file, 60s);
  fs::path desk = sessions / "local_busy.json";
  shelf::Original o{"claude", "dddddddd-2222-3333-4444-555555555555", file, work, desk};
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // The user's message in the app is newer than the app's last turn end, and younger than the limit:
  // the turn waits, and its stop ends the wait.
  put(desk, R"({"sessionId":"local_busy","latestUserFrameAt":)" + std::to_string(now_ms - 300) +
                R"(,"lastTurnEdgeAt":)" + std::to_string(now_ms - 5000) + "}");
  Collected news;
  auto stop = std::make_shared<StopHandle>();
  engines::TurnRequest t = codex_turn("p", news.sink());
  t.pick.kind = "claude";
  auto waiting = asio::co_spawn(runtime.io(), resume(t, o, stop), asio::use_future);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(news.get(), std::vector<std::string>{"Answering in Claude, waiting"});
  stop->signal();
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(waiting.get().text, "Stopped");
  EXPECT_FALSE(shelf::writer_of(o.session));
}

// Tries about every 100 ms, tells the user after 300 ms and gives up after 1200 ms, then hands
// over to a copy. The one status shows that the retries do not repeat it.
TEST_F(Live, ACodexThreadHeldOpenElsewhereGoesOnInACopyAfterTheRetries) {
  engines::resume_times().writer_retry = 100ms;
  engines::resume_times().writer_notice = 300ms;
  engines::resume_times().writer_limit = 1200ms;
  engines::resume_times().settle_step = 10ms;
  fs::path log = fake_codex("{}");
  fs::path file = root / "rollout.jsonl";
  put(file, "{}\n");
  age(file, 60s);
  shelf::Original o{"codex", "cccccccc-2222-3333-4444-555555555555", file, std::nullopt, std::nullopt};
  Collected news;
  auto began = std::chrono::steady_clock::now();
  auto outcome = run(resume(codex_turn("p", news.sink()), o, std::make_shared<StopHandle>()));
  auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(outcome.kind, engines::ResumeOutcome::not_live);
  EXPECT_EQ(outcome.text, "it is open in the ChatGPT app");
  EXPECT_GE(waited, 1200ms);
  EXPECT_EQ(news.get(), std::vector<std::string>{"Open in ChatGPT, waiting"});
  const std::string requests = test::read_file(log);
  // Proves that the thread was really asked for, so the outcome comes from the server's refusal
  // and not from an earlier check.
  EXPECT_NE(requests.find(R"("method":"thread/resume","params":{"threadId":"cccccccc-2222-3333-4444-555555555555")"),
            std::string::npos);

  // A stop ends the retries at once.
  auto stop = std::make_shared<StopHandle>();
  // With a limit of a minute, only the stop can end the turn within the three seconds allowed
  // below.
  engines::resume_times().writer_limit = 60s;
  auto stopped = asio::co_spawn(runtime.io(), resume(codex_turn("p", news.sink()), o, stop),
                                asio::use_future);
  std::this_thread::sleep_for(400ms);
  stop->signal();
  ASSERT_EQ(stopped.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(stopped.get().text, "Stopped");
}

// Only what the user wrote after the last assistant message is sent on, in its order, since the
// resumed chat already has the rest.
TEST(ResumedText, TheUserMessagesSinceTheLastAnswer) {
  using engines::Message;
  auto text = [](std::vector<Message> m) { return engines::resumed_text(m).text; };
  const std::string three = text({{"user", "old", {}, {}, {}}, {"assistant", "a", {}, {}, {}}, {"user", "one", {}, {}, {}},
                                  {"user", "two", {}, {}, {}}, {"user", "three", {}, {}, {}}});
  EXPECT_EQ(three.find("old"), std::string::npos);
  auto one = three.find("one"), two = three.find("two"), last = three.find("three");
  EXPECT_TRUE(one < two && two < last) << three;
  // When no user message follows the last answer, the text falls back to the last message, here
  // the assistant's, so it is not empty.
  EXPECT_NE(text({{"user", "q", {}, {}, {}}, {"assistant", "only this", {}, {}, {}}}).find("only this"), std::string::npos);
}

}  // namespace
