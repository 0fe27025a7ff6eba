/*
 * Checks how a call from a page finds its command, has its arguments read and gets its answer.
 * Most tests build a Running, which holds a shell, a runtime and the state objects that commands
 * ask for. A call goes by name through dispatch_command, or straight to run_command with a command
 * made up in the test, and the answer is turned into text and compared with an expected line.
 * State has to be in the registry before a command that declares it is called. The first tests
 * need none of this and compare the command table with lists written out here.
 */
#include "core/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "browser/browser.h"
#include "core/app_state.h"
#include "far/far.h"
#include "page_calls.h"
#include "remote/remote.h"
#include "shell/own_window.h"
#include "sync/sync.h"
#include "test_support.h"
#include "tools/tool_state.h"
#include "updates/updates.h"
#include "voice/voice.h"

using namespace corvella;
using corvella::test::ScopedEnv;

namespace {

// Splits a list at white space and reports a name that stands in it twice. The set would swallow
// the second one silently: "save load save" gives two names and the failure "save listed twice",
// and without that check the counts compared later would mislead.
std::set<std::string> words(const char* list) {
  std::istringstream in(list);
  std::set<std::string> out;
  for (std::string w; in >> w;) EXPECT_TRUE(out.insert(w).second) << w << " listed twice";
  return out;
}

// As the set-up step leaves it: a runtime, a shell without windows, and the ten state objects.
struct Running {
  corvella::test::TempDir data;  // the shared state's data folder, for the bodies that are built
  // The shell outlives the runtime: a question's task may still be ending on the runtime's threads, and
  // it tells the shell when it does.
  HeadlessShell shell;
  Runtime runtime{2, 2};
  // Built from the shell and the runtime, so it is declared below them. Members go in reverse
  // order, so this handle is released first, while both still exist.
  AppHandle app = std::make_shared<Application>(shell, runtime, false);

  // Without states the registry stays empty, which lets a test put objects in one at a time and
  // see which one a command misses first.
  explicit Running(bool with_states = true) {
    if (!with_states) return;
    app->registry.put(std::make_shared<sync::Sync>());
    app->registry.put(std::make_shared<far::Far>());
    app->registry.put(std::make_shared<browser::Browser>());
    // This object is filled in completely before it goes into the registry, since a command body
    // may use its store, tools and engines as soon as it can find it. Its pointer to the runtime
    // is a plain one and does not keep the runtime alive.
    auto shared = std::make_shared<App>();
    shared->store = std::make_shared<Store>(data.path);
    shared->runtime = &runtime;
    shared->tools = hub::make_tool_state(data.path, nullptr).value();
    shared->engines = std::make_shared<engines::EngineState>();
    app->registry.put(shared);
    app->registry.put(std::make_shared<voice::Voice>());
    app->registry.put(std::make_shared<RemoteState>());
    app->registry.put(std::make_shared<listen::Mode>());
    app->registry.put(std::make_shared<ExeTime>());
    app->registry.put(std::make_shared<UpdatesState>());
    app->registry.put(std::make_shared<own_window::Windows>());
  }

  // The answer of a call; `args` is parsed, nothing stands for a bytes payload.
  Result<json::value> call(const Command* command, std::string name, std::optional<std::string> args,
                           std::optional<std::string> window = "main") {
    test::PageCall p(std::move(name), std::nullopt, std::move(window));
    // Without args the call keeps the bytes payload it was made with, which is how the tests reach
    // the messages about such calls.
    if (args) p.call.args = parse_json(*args).value();
    // A null command means a lookup in the real table. When the name is unknown nobody will reply,
    // so the failure is made here; waiting would only use up the ten seconds.
    if (!command && !dispatch_command(app, p.call)) return fail("Command " + p.call.name + " not found");
    // Commands made up in a test are not in the table, so they skip the lookup and go in directly.
    // The call is moved away, but its answer still arrives through p, which therefore has to stay
    // until wait() returns.
    if (command) run_command(*command, app, std::move(p.call));
    return p.wait(std::chrono::seconds(10));
  }
  Result<json::value> call(std::string name, std::optional<std::string> args,
                           std::optional<std::string> window = "main") {
    // The null pointer selects the path through the real table.
    return call(nullptr, std::move(name), std::move(args), std::move(window));
  }
};

// Makes one string of either outcome, so a test table can list answers and failures in the same
// column. A command that answers nothing useful shows as "null".
std::string shown(const Result<json::value>& r) { return r ? json::serialize(*r) : "failed: " + r.error(); }

}  // namespace

TEST(CommandTable, HoldsEveryCommandOnceInItsMode) {
  // These commands answer within the call itself, while those in the list below run as tasks on
  // the runtime. A new command has to be added to the list of its mode, and the counts further
  // down have to be raised with it.
  auto inline_names = words(
      "away profile window zoom zoom_test stop buzz_quiet buzz_talk_get voice_card voice_hush "
      "voice_read voice_say voice_speaking voice_test_feed voice_test_log screen_get "
      "screen_set buzz_models buzz_test_plan buzzbar_refocus buzzbar_state "
      "buzzbar_stop buzzbar_test bubble_boxes sync_busy sync_now "
      "remote_state remote_sync waiting_card decide drop_pane far_list newer restart");
  auto task_names = words(
      "add_files chat_window find_picture folder keep_layout load load_rows load_messages mention pasted picture save save_one "
      "save_picture ask choose models plan_usage probe routes warm backup burn claude_key key_remove "
      "key_save server_add server_remove server_test servers usage server_set chat_folder chat_stamp "
      "chat_text_part mac_shelf macs open_chat resume_link shelf copy_can copy_hand_off copy_look copy_make copy_open "
      "copy_remove project_delete project_job project_pane project_save projects_list schedule_delete "
      "schedule_due schedule_list schedule_pause schedule_run schedule_save goal_check goal_commands "
      "team_approve team_cancel team_config team_edit team_finish team_plan team_set team_state team_stop "
      "commands_get commands_set hive_map hive_reveal rules_add rules_change rules_list rules_where "
      "skill_names skill_set skills_page skills_rescan skills_text buzz_talk_set voice_end voice_hear "
      "voice_mode voice_start screen_spoken buzz_run buzz_test_run buzzbar_drag buzzbar_mic buzzbar_send "
      "browser_close browser_dev browser_dev_start browser_dev_stop browser_go browser_nav browser_place "
      "browser_state sync_add sync_folder sync_git sync_place sync_size sync_state remote_code "
      "remote_open remote_set diff far_ask far_look far_picture sync_pair undo voice_steer updates_auto "
      "updates_look updates_state voice_mics buzz_set_model buzz_use_best sync_brain sync_rename "
      "remote_forget remote_may");
  EXPECT_EQ(inline_names.size(), 34u);
  EXPECT_EQ(task_names.size(), 126u);

  auto table = command_table();
  // 34 and 126 make 160. With that total, no name twice and each entry found in the list of its
  // mode, there is no room for a listed name that the table lacks.
  EXPECT_EQ(table.size(), 160u);
  std::set<std::string> seen;
  for (const auto& c : table) {
    std::string name(c.name);
    EXPECT_TRUE(seen.insert(name).second) << name << " is in the table twice";
    // The entry's own mode picks the list to search, so a command that moved from one mode to the
    // other fails here even though its name is still known.
    EXPECT_EQ(c.is_task() ? task_names.count(name) : inline_names.count(name), 1u)
        << name << " has the wrong mode";
    // Compares addresses, not names: the lookup has to return this very entry. That works only
    // because the table is handed out as a view of the one array and not as a copy of its entries.
    EXPECT_EQ(find_command(name), &c) << name;
  }
}

TEST(CommandTable, NamesByLengthAndTheCommandsThatTakeTheWindow) {
  // The counts add up to 160, the size of the table. The only name of 3 bytes is "ask" and the
  // only one of 17 is "browser_dev_start", so a command that is added, dropped or renamed to
  // another length shows up here.
  const std::map<std::size_t, int> by_length = {{3, 1},   {4, 10}, {5, 4},   {6, 8},   {7, 6},
                                                {8, 11},  {9, 19}, {10, 24}, {11, 27}, {12, 19},
                                                {13, 19}, {14, 7}, {15, 3},  {16, 1},  {17, 1}};
  auto with_window = words(
      "add_files far_ask folder keep_layout save save_one sync_place ask buzz_run buzzbar_drag "
      "buzzbar_mic buzzbar_refocus bubble_boxes goal_check team_approve team_cancel team_edit team_finish team_plan "
      "voice_mode voice_start window");
  std::map<std::size_t, int> counted;
  std::set<std::string> taking_window;
  for (const auto& c : command_table()) {
    ++counted[c.name.size()];
    // Goes by what each entry declares, not by what its body does. A command that declares the
    // window cannot be called without one, so adding or dropping that parameter changes which
    // callers it accepts.
    for (const auto& p : c.params.view())
      if (p.source == Param::Source::window) taking_window.insert(std::string(c.name));
  }
  EXPECT_EQ(counted, by_length);
  EXPECT_EQ(taking_window, with_window);
}

TEST(CommandTable, MatchingIsExact) {
  // The name is a std::string because one case ends in a zero byte: "ask\0" with its length of 4
  // given must not match, while as a plain C string it would shrink to "ask" and be found. The row
  // of z's has 11 bytes, the length that most entries share, so it is refused by its letters and
  // not by its length.
  struct Case {
    std::string name;
    bool found;
  } cases[] = {
      {"ask", true},
      {"browser_dev_start", true},
      {"load", true},
      {"Load", false},
      {"load ", false},
      {" load", false},
      {std::string("ask\0", 4), false},
      {"as", false},
      {"browser_dev_starts", false},  // 18 bytes
      {"", false},
      {"sync", false},  // the phone's own channel, never a desktop command
      {"zzzzzzzzzzz", false},
  };
  for (const auto& c : cases) {
    const Command* found = find_command(c.name);
    EXPECT_EQ(found != nullptr, c.found) << '"' << c.name << '"';
    // The check keeps a missing entry from being read; the line above has already reported it if
    // it should have been there.
    if (found) {
      EXPECT_EQ(found->name, c.name);
    }
  }

  // An unknown name leaves the call to the shell, untouched and unanswered.
  Running run;
  bool answered = false;
  // Built by hand and not through Running::call, because the test looks at the call afterwards.
  // The reply must still be there, so that the shell can take the call over and answer it itself.
  Call call{"Load", json::object(), "main", [&](Result<json::value>) { answered = true; }};
  EXPECT_FALSE(dispatch_command(run.app, call));
  EXPECT_EQ(call.name, "Load");
  EXPECT_TRUE(call.reply);
  EXPECT_FALSE(answered);
}

TEST(Dispatch, ReadsTheParametersInOrderAndAnswersTheFirstFailure) {
  // The bodies that run make their folders in the test's own home and data folder, never the real ones.
  test::TempDir home, data;
  // Set before Running is built, so that whatever looks for a home folder from then on finds
  // these. A null value leaves the variable unset. The two folders are declared first and so are
  // removed after the variables have been put back.
  test::ScopedEnv h("HOME", home.path.c_str()), d("CORVELLA_HOME", data.path.c_str()),
      rt("XDG_RUNTIME_DIR", nullptr);
  // Has no braces of its own, so a case can add further keys before closing the object.
  const std::string good_ask =
      R"("pane":"p1","pick":{"kind":"codex","model":"m"},"messages":[],"useKey":false)";
  // Each case gives one call and the text that shown() should make of its answer. Reading stops at
  // the first bad parameter: {"pick":null} lacks the pane and has a bad pick, and only the pane is
  // named, because ask declares it first.
  struct Case {
    std::string command;
    std::optional<std::string> args;  // nothing: a bytes payload
    std::optional<std::string> window;
    // Failures that begin with "invalid args" come from the reading of the arguments, others from
    // the window check or from the body. An expected body failure thus also shows that reading
    // went well: for open_chat the number 18446744073709551615, the largest that fits in 64 bits,
    // is accepted, and only then does the body refuse the unknown kind. 2.0 is turned down
    // although its value is whole, since the JSON type decides.
    std::string expected;
  } cases[] = {
      // ask: the optional folder may be null or absent; a missing or ill-typed argument stops the call.
      {"ask", "{" + good_ask + R"(,"folder":null})", "main", "null"},
      {"ask", "{" + good_ask + "}", "main", "null"},
      {"ask", R"({"pick":null})", "main",
       "failed: invalid args `pane` for command `ask`: command ask missing required key pane"},
      {"ask", "[]", "main",
       "failed: invalid args `pane` for command `ask`: command ask missing required key pane"},
      {"ask", R"({"pane":5})", "main",
       "failed: invalid args `pane` for command `ask`: invalid type: integer `5`, expected a string"},
      {"ask", R"({"pane":"p1","pick":{"kind":"claude"}})", "main",
       "failed: invalid args `pick` for command `ask`: missing field `model`"},
      {"ask", R"({"pane":"p1","pick":["a","b"],"messages":[{"role":"user","text":null}]})", "main",
       "failed: invalid args `messages` for command `ask`: invalid type: null, expected a string"},
      {"ask", R"({"pane":"p1","pick":["a","b"],"messages":[],"useKey":null})", "main",
       "failed: invalid args `useKey` for command `ask`: invalid type: null, expected a boolean"},
      {"ask", "{" + good_ask + R"(,"approve":7})", "main",
       "failed: invalid args `approve` for command `ask`: invalid type: integer `7`, expected a string"},
      {"ask", std::nullopt, "main",
       "failed: invalid args `pane` for command `ask`: command ask expected a value for key pane but the IPC "
       "call used a bytes payload"},
      // The calling window is read before the arguments; a command that reads neither minds neither.
      {"ask", "{}", std::nullopt, "failed: Command ask was not called from a window"},
      {"routes", std::nullopt, std::nullopt, "[]"},
      {"folder", "{}", std::nullopt, "failed: Command folder was not called from a window"},
      // JSON arguments take null but not absence.
      {"voice_card", R"({"card":null})", std::nullopt, R"({"title":"Allow ","click":null})"},
      {"save", R"({"chats":[],"last":null})", "main",
       "failed: invalid args `trio` for command `save`: command save missing required key trio"},
      {"remote_sync", R"({"delta":null})", std::nullopt, "null"},
      // A whole number is a non-negative JSON integer.
      {"open_chat", R"({"kind":"claude","id":"c","want":-1})", "main",
       "failed: invalid args `want` for command `open_chat`: invalid value: integer `-1`, expected u64"},
      {"open_chat", R"({"kind":"claude","id":"c","want":2.5})", "main",
       "failed: invalid args `want` for command `open_chat`: invalid type: floating point `2.5`, expected "
       "u64"},
      {"open_chat", R"({"kind":"claude","id":"c","want":2.0})", "main",
       "failed: invalid args `want` for command `open_chat`: invalid type: floating point `2.0`, expected "
       "u64"},
      {"open_chat", R"({"kind":"claude","id":"c","want":"2"})", "main",
       "failed: invalid args `want` for command `open_chat`: invalid type: string \"2\", expected u64"},
      {"open_chat", R"({"kind":"nope","id":"c","want":18446744073709551615})", "main", "failed: There is no such app"},
      // A number is any JSON number.
      {"zoom", R"({"to":1})", std::nullopt, "null"},
      {"zoom", R"({"to":true})", std::nullopt,
       "failed: invalid args `to` for command `zoom`: invalid type: boolean `true`, expected f64"},
      // Lists, records and the optional kinds.
      {"hive_map", R"({"folders":["a",5]})", std::nullopt,
       "failed: invalid args `folders` for command `hive_map`: invalid type: integer `5`, expected a string"},
      {"team_edit", R"({"job":"j","edits":{}})", "main",
       "failed: invalid args `edits` for command `team_edit`: invalid type: map, expected a sequence"},
      {"choose", R"({"messages":null})", std::nullopt,
       "failed: invalid args `messages` for command `choose`: invalid type: null, expected a sequence"},
      // An empty model list: Auto has nothing to choose, and says what to do instead of answering null.
      {"choose", R"({"messages":[{"role":"user","text":"Hi"}]})", std::nullopt,
       "failed: There is no model to answer yet. Sign in to Claude, ChatGPT or Gemini on this computer, or add a "
       "key or a model server on the Usage and keys page."},
      {"backup", R"({"auto":true,"caps":{"claude":-1}})", std::nullopt,
       "failed: A limit has to be a number of dollars, 0 or more"},
      {"backup", R"({"auto":true,"caps":"20"})", std::nullopt,
       "failed: invalid args `caps` for command `backup`: invalid type: string \"20\", expected a map"},
      // Caps that are not numbers are the argument's fault, worded by the dispatcher like any other.
      {"backup", R"({"auto":true,"caps":{"claude":"20"}})", std::nullopt,
       "failed: invalid args `caps` for command `backup`: invalid type: string \"20\", expected f64"},
      {"browser_place", R"({"pane":null,"rect":null})", std::nullopt, "null"},
      {"browser_place", R"({"rect":[1,2,3,4]})", std::nullopt, "null"},
      {"browser_place", R"({"pane":"p","rect":[1,2,3]})", std::nullopt,
       "failed: invalid args `rect` for command `browser_place`: invalid length 3, expected an array of four "
       "numbers"},
      {"browser_place", R"({"pane":"p","rect":[1,2,3,"4"]})", std::nullopt,
       "failed: invalid args `rect` for command `browser_place`: expected an array of four numbers"},
      {"browser_place", R"({"pane":"p","rect":{}})", std::nullopt,
       "failed: invalid args `rect` for command `browser_place`: invalid type: map, expected an array of four "
       "numbers"},
      {"browser_place", R"({"rect":5})", std::nullopt,
       "failed: invalid args `rect` for command `browser_place`: invalid type: integer `5`, expected a map "
       "or a sequence"},
      // Without talk-back set up the body refuses; the arguments were read.
      {"buzz_talk_set", "{}", std::nullopt, "failed: Not ready"},
      {"buzz_talk_set", R"({"talk":"yes"})", std::nullopt,
       "failed: invalid args `talk` for command `buzz_talk_set`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"sync_brain", R"({"on":null})", std::nullopt,
       "failed: invalid args `on` for command `sync_brain`: invalid type: null, expected a boolean"},
  };
  // The cases share one Running and run in order, so anything that a body changes in the state is
  // still there for the cases after it.
  Running run;
  for (const auto& c : cases)
    EXPECT_EQ(shown(run.call(c.command, c.args, c.window)), c.expected)
        << c.command << " " << c.args.value_or("(bytes)");
}

TEST(Dispatch, AMissingStateObjectIsNamedBeforeAnythingElse) {
  Running bare(false);
  // This call also lacks a window and its arguments. That the state is named shows that states are
  // looked up before either of those is read.
  EXPECT_EQ(shown(bare.call("save", "{}", std::nullopt)),
            "failed: The app state of command save is not set up");
  // An empty App is enough, because the body is not reached. With the first state found, the same
  // call now names the next one that is missing, so one failure is reported at a time.
  bare.app->registry.put(std::make_shared<App>());
  EXPECT_EQ(shown(bare.call("save", "{}", std::nullopt)),
            "failed: The sy state of command save is not set up");
  EXPECT_EQ(shown(bare.call("voice_start", "{}")),
            "failed: The voice state of command voice_start is not set up");
}

// The reply notes the thread it runs on. For "sync_now" that has to be the thread of the test, for
// "routes" another one.
TEST(Dispatch, InlineAnswersWithinTheCallAndTasksOnTheRuntime) {
  Running run;
  for (auto [name, task] : {std::pair{"sync_now", false}, std::pair{"routes", true}}) {
    // Shared, because the reply may still be held on a runtime thread when this scope ends. A
    // promise also cannot be copied, so the lambda holds a pointer to it.
    auto answered_on = std::make_shared<std::promise<std::thread::id>>();
    auto got = answered_on->get_future();
    Call call{name, json::object(), "main",
              [answered_on](Result<json::value>) { answered_on->set_value(std::this_thread::get_id()); }};
    ASSERT_TRUE(dispatch_command(run.app, call));
    if (!task) {
      // A wait of zero seconds only looks. If an inline command were passed on to another thread,
      // its answer could come a little later and a longer wait would hide that.
      ASSERT_EQ(got.wait_for(std::chrono::seconds(0)), std::future_status::ready) << name;
    }
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready) << name;
    // For "sync_now" both ids are equal, so the comparison gives false, which is the value of task
    // in that pair; for "routes" both sides are true.
    EXPECT_EQ(got.get() != std::this_thread::get_id(), task) << name;
  }
}

TEST(Dispatch, ABodyThatThrowsStillAnswers) {
  auto throws = [](Context&) -> Result<json::value> { throw std::runtime_error("boom"); };
  // The post makes the coroutine suspend once, so the exception leaves it only after it has been
  // resumed on an executor. The case above throws before anything has been waited for, and the two
  // take different ways to the reply.
  auto throws_later = [](Context&) -> asio::awaitable<Result<json::value>> {
    co_await asio::post(asio::use_awaitable);
    throw std::runtime_error("boom");
  };
  // Asking for what the entry does not declare is the body's fault, and answers the same way.
  auto wrong_key = [](Context& ctx) -> Result<json::value> { return json::value(ctx.text("nothing")); };
  // Here the key is declared, but as text, and the body asks for a flag.
  auto wrong_kind = [](Context& ctx) -> Result<json::value> { return json::value(ctx.flag("pane")); };
  // The last entry asks for a state object that Running has registered but that the entry does not
  // declare, so it fails for the missing declaration and not for a missing object. The array is
  // declared above Running, so the entries are still there while their tasks run.
  const Command commands[] = {
      {"t_inline", answer_inline(throws), {}},
      {"t_task", run_as_task(throws_later), {}},
      {"t_key", answer_inline(wrong_key), {arg("pane", Kind::text)}},
      {"t_kind", answer_inline(wrong_kind), {arg("pane", Kind::text)}},
      {"t_state",
       answer_inline([](Context& ctx) -> Result<json::value> { return ctx.state<App>() != nullptr; }),
       {}},
  };
  Running run;
  // All of them end in the same general sentence. The page neither waits forever nor gets to see
  // the exception's own text, such as "boom".
  for (const auto& c : commands)
    EXPECT_EQ(shown(run.call(&c, std::string(c.name), R"({"pane":"p"})")),
              "failed: Something went wrong in Corvella.")
        << c.name;
}

TEST(Dispatch, TheBodyGetsWhatWasReadByKey) {
  // Hands back everything it reads, so one comparison covers the accessors, the command's name,
  // the window and the state. Optional values that are absent become null, "-" or "none", which
  // keeps them visible in the answer.
  auto chat = [](Context& ctx) -> asio::awaitable<Result<json::value>> {
    json::array messages;
    for (const auto& m : ctx.messages()) messages.push_back(json::value(m.role + ":" + m.text));
    const auto& folder = ctx.optional_text("folder");
    const json::value* rect = ctx.optional_record("rect");
    co_return json::object{
        {"command", ctx.command()},
        {"window", ctx.window()},
        {"app", ctx.state<App>() == ctx.app()->state<App>()},
        {"pane", ctx.text("pane")},
        {"folder", folder ? json::value(*folder) : nullptr},
        {"pick", ctx.pick().kind + "/" + ctx.pick().model + "/" + ctx.pick().level.value_or("-")},
        {"messages", messages},
        {"want", ctx.whole("want")},
        {"rect", rect ? *rect : json::value("none")},
    };
  };
  // The inline counterpart, for the remaining kinds. An absent flag has to differ from false, so
  // talk is "none" when it is left out and false when false was sent.
  auto other = [](Context& ctx) -> Result<json::value> {
    auto talk = ctx.optional_flag("talk");
    return json::object{{"gain", ctx.number("gain")},
                        {"ids", json::value_from(ctx.texts("ids"))},
                        {"talk", talk ? json::value(*talk) : json::value("none")},
                        {"on", ctx.flag("on")},
                        {"open", ctx.json("open")},
                        {"edits", ctx.json_list("edits")},
                        {"caps", ctx.record("caps")}};
  };
  // The order here is the order of reading: first the state, then the window, then the arguments.
  // Each key must be spelled as the body asks for it, since a body that uses another one gets the
  // general failure.
  const Command first{
      "t_chat",
      run_as_task(chat),
      {state<App>("app"), calling_window, arg("pane", Kind::text), arg("folder", Kind::optional_text),
       arg("pick", Kind::pick), arg("messages", Kind::messages), arg("want", Kind::whole),
       arg("rect", Kind::optional_record)}};
  // caps is declared as a record and takes a map as well as a list: the cases send {} and [] and
  // expect each back unchanged.
  const Command second{"t_other",
                       answer_inline(other),
                       {arg("gain", Kind::number), arg("ids", Kind::texts), arg("talk", Kind::optional_flag),
                        arg("on", Kind::flag), arg("open", Kind::json), arg("edits", Kind::json_list),
                        arg("caps", Kind::record)}};
  // In the first case the pick comes as a list, whose three items become kind, model and level,
  // and the second message has no text and reads as empty: "assistant:". In the third, gain is
  // sent as the whole number 2 and comes back as 2E0, the way the JSON library prints a double, so
  // it was converted on reading; -0.5 becomes -5E-1.
  struct Case {
    const Command* command;
    std::string args;
    std::string expected;
  } cases[] = {
      {&first,
       R"({"pane":"p1","pick":["codex","m","high"],"messages":[["user","hi"],{"role":"assistant"}],"want":3})",
       R"({"command":"t_chat","window":"chat-2","app":true,"pane":"p1","folder":null,"pick":"codex/m/high",)"
       R"("messages":["user:hi","assistant:"],"want":3,"rect":"none"})"},
      {&first,
       R"({"pane":"p","folder":"/w","pick":{"kind":"auto","model":""},"messages":[],"want":0,"rect":[1,2,3,4]})",
       R"({"command":"t_chat","window":"chat-2","app":true,"pane":"p","folder":"/w","pick":"auto//-",)"
       R"("messages":[],"want":0,"rect":[1,2,3,4]})"},
      {&second, R"({"gain":2,"ids":[],"on":true,"open":null,"edits":[1,{}],"caps":{}})",
       R"({"gain":2E0,"ids":[],"talk":"none","on":true,"open":null,"edits":[1,{}],"caps":{}})"},
      {&second,
       R"({"gain":-0.5,"ids":["a","b"],"talk":false,"on":false,"open":{"x":1},"edits":[],"caps":[]})",
       R"({"gain":-5E-1,"ids":["a","b"],"talk":false,"on":false,"open":{"x":1},"edits":[],"caps":[]})"},
  };
  Running run;
  for (const auto& c : cases)
    EXPECT_EQ(shown(run.call(c.command, std::string(c.command->name), c.args, "chat-2")), c.expected)
        << c.args;
}

TEST(Dispatch, JsonArgumentsReachTheBodyWithoutACopy) {
  // A chat list is 28 MB of small allocations: a body must see the very elements the call carried.
  static std::vector<const json::value*> seen;
  auto look = [](Context& ctx) -> asio::awaitable<Result<json::value>> {
    // Takes the addresses of elements inside the lists, not of the lists themselves. Moving a list
    // hands its storage on and leaves the elements where they are, while a copy would put them
    // somewhere new.
    seen = {&ctx.json("chats").as_array()[0], &ctx.json_list("edits")[0], &ctx.record("caps").as_array()[0]};
    co_return nullptr;
  };
  const Command command{"t_move",
                        run_as_task(look),
                        {arg("chats", Kind::json), arg("edits", Kind::json_list), arg("caps", Kind::record)}};
  Running run;
  // Parsed here and not by Running::call, because the addresses have to be noted before the
  // arguments are moved into the call.
  json::value args = parse_json(R"({"chats":[{"id":"a"}],"edits":[1],"caps":[2]})").value();
  // After the move these pointers are only compared and never followed, as the elements may be
  // gone once the call has ended.
  std::vector<const json::value*> sent = {&args.at("chats").as_array()[0], &args.at("edits").as_array()[0],
                                          &args.at("caps").as_array()[0]};
  auto answer = std::make_shared<std::promise<Result<json::value>>>();
  auto got = answer->get_future();
  run_command(command, run.app,
              Call{"t_move", std::move(args), "main", [answer](Result<json::value> r) { answer->set_value(std::move(r)); }});
  // The body writes to seen on another thread, so it may be read only after the answer has
  // arrived.
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(got.get());
  EXPECT_EQ(seen, sent);
}

TEST(Profile, NameFromUsernameThenUserAndQuietWhenHidden) {
  // Null leaves a variable unset, which is not the same as empty. A user name counts only if it is
  // valid text with more than white space in it; otherwise USER is tried, and at the end "You". A
  // name that counts is kept as it is, so " bob " keeps its spaces. For hidden, being set is what
  // matters: both "" and "0" make the profile quiet.
  struct Case {
    const char* username;
    const char* user;
    const char* hidden;
    std::string expected;
  } cases[] = {
      {nullptr, "ann", nullptr, R"({"name":"ann","quiet":false})"},
      {" \t ", "ann", nullptr, R"({"name":"ann","quiet":false})"},
      {"\xC2\xA0", "ann", nullptr, R"({"name":"ann","quiet":false})"},  // a no-break space is white space too
      {"\xFF", "ann", nullptr, R"({"name":"ann","quiet":false})"},      // not valid Unicode
      {"", "ann", nullptr, R"({"name":"ann","quiet":false})"},
      {" bob ", "ann", nullptr, R"({"name":" bob ","quiet":false})"},
      {nullptr, " ", nullptr, R"({"name":"You","quiet":false})"},
      {nullptr, nullptr, nullptr, R"({"name":"You","quiet":false})"},
      {nullptr, nullptr, "", R"({"name":"You","quiet":true})"},
      {"cy", nullptr, "0", R"({"name":"cy","quiet":true})"},
  };
  Running run;
  for (const auto& c : cases) {
    // Declared inside the loop, so each case starts from the variables as they were before the
    // test and not from those of the case before it.
    ScopedEnv username("USERNAME", c.username), user("USER", c.user), hidden("CORVELLA_HIDDEN", c.hidden);
    EXPECT_EQ(shown(run.call("profile", "{}", std::nullopt)), c.expected)
        << (c.username ? c.username : "(unset)");
  }
}
