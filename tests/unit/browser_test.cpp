// The browser panes: the address rules and the panes' site lists, the views' labels and placement, and
// the commands over a window layer that records what it is asked.
#include <gtest/gtest.h>

#include <functional>

#include <chrono>
#include <cmath>
#include <thread>

#include "browser/address.h"
#include "browser/browser.h"
#include "browser/dev_launch.h"
#include "browser/dev_server.h"
#include "core/application.h"
#include "core/commands.h"
#include "page_calls.h"
#include "test_support.h"
#include "util/text.h"

using namespace corvella;
using namespace corvella::browser;

namespace {

// The window layer of a run with a main window: pane views are recorded, not made.
class FakeShell : public HeadlessShell {
 public:
  std::vector<std::string> window_labels() override { return {"main"}; }
  // Keeps the whole view, so a test can later fetch its handlers and call them. A label already in
  // use is refused and leaves the log as it was, which is how two panes with the same label show
  // up.
  void open_pane_view(const PaneView& view, std::function<void(Result<>)> done) override {
    {
      std::lock_guard hold(lock);
      if (views.contains(view.label)) return done(fail("a browser labelled " + view.label + " is open already"));
      views[view.label] = view;
      log.push_back("open " + view.label + " " + view.address);
    }
    // On success the answer goes out after the lock is released, because what follows may call
    // this shell again and a std::mutex cannot be taken twice by one thread.
    done({});
  }
  // Only logs the address; the stored view keeps the one it was opened with.
  Result<> load_pane_view(std::string_view label, std::string_view address) override {
    std::lock_guard hold(lock);
    if (!views.contains(label)) return fail("The browser is not open");
    log.push_back("load " + std::string(label) + " " + std::string(address));
    return {};
  }
  // Logs without asking whether the view is open, so the placement test can work with labels that
  // were never opened.
  void place_pane_view(std::string_view label, int x, int y, int w, int h) override {
    std::lock_guard hold(lock);
    log.push_back("place " + std::string(label) + " " + std::to_string(x) + " " + std::to_string(y) + " " +
                  std::to_string(w) + " " + std::to_string(h));
  }
  void pane_view_op(std::string_view label, PaneOp op) override {
    // Indexed by the number of the PaneOp, so the order here must follow the order of the enum.
    static const char* names[] = {"show", "hide", "back", "forward", "reload", "destroy"};
    std::lock_guard hold(lock);
    log.push_back(std::string(names[static_cast<int>(op)]) + " " + std::string(label));
    // Frees the label, so a view can be opened under it again and a load for it fails.
    if (op == PaneOp::Destroy) views.erase(std::string(label));
  }
  // Gives the same fixed address for any open view, whatever was loaded last, and nothing for a
  // label that is not open. The state test expects that fixed address after loading another one.
  void pane_view_address(std::string_view label, std::function<void(std::optional<std::string>)> done) override {
    bool open = false;
    {
      std::lock_guard hold(lock);
      open = views.contains(label);
    }
    done(open ? std::optional<std::string>("http://localhost:3000/") : std::nullopt);
  }
  // Keeps the last handler for the tests to call themselves, and counts the calls, so a test can
  // see that the browser asks only once for several addresses.
  void watch_main_window(std::function<void(bool)> f) override {
    std::lock_guard hold(lock);
    main_watch = std::move(f);
    ++watches;
  }
  // Empties the log as it hands it over, so each check sees only what was asked since the one
  // before.
  std::vector<std::string> take_log() {
    std::lock_guard hold(lock);
    return std::exchange(log, {});
  }
  // Returns a copy, so its handlers can be called without the lock held; they may come back into
  // this shell. An unknown label throws.
  PaneView view(const std::string& label) {
    std::lock_guard hold(lock);
    return views.at(label);
  }

  // Guards the members below it. A view can be opened after the call that asked for it has
  // returned, so the shell is not used by the test's thread alone.
  std::mutex lock;
  // The comparison with std::less<> allows lookups by string_view without making a string.
  std::map<std::string, PaneView, std::less<>> views;
  std::vector<std::string> log;
  std::function<void(bool)> main_watch;
  int watches = 0;
};

// A browser wired by hand to an application, over the shell type S. The order of the members
// matters: app is built from shell and runtime, so both must come before it, and as members go in
// reverse order, they also outlive it. The data folder comes first and is therefore removed last.
template <class S>
struct Panes {
  test::TempDir data;
  S shell;
  Runtime runtime{2, 2};
  AppHandle app = std::make_shared<Application>(shell, runtime, false);
  std::shared_ptr<Browser> browser = std::make_shared<Browser>();

  Panes() {
    browser->app = app;
    browser->folder = data.path / "browser";
    browser->store = std::make_shared<Store>(data.path);
    browser->self = browser;
    // Commands are dispatched with the app alone, so they can reach this browser only if it is
    // registered before the first call.
    app->registry.put(browser);
  }
  // The arguments must be valid JSON, since the parsed result is used without a check.
  Result<json::value> call(std::string name, std::string args) {
    return test::dispatch_call(app, std::move(name), *parse_json(args), std::chrono::seconds(10));
  }
  // Gives each event as its name, a space and its payload as JSON, and checks in passing that it
  // was meant for the main window. The list covers the whole run and is not emptied by reading,
  // unlike the shell's log.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& sent : shell.sent()) {
      EXPECT_EQ(sent.target.value_or(""), "main");
      out.push_back(sent.event + " " + to_json(sent.payload));
    }
    return out;
  }
};

// Puts results and errors into one string, so a single comparison covers either outcome.
std::string shown(const Result<json::value>& r) { return r ? json::serialize(*r) : "failed: " + r.error(); }

// The typed text, its address and what the rules say of it in a pane whose list is empty.
struct AddressCase {
  std::string typed;
  std::string verdict;  // "allowed", "ask HOST", "refused TEXT" or "failed TEXT"
  std::string text;     // the address, when it reads as one
};

std::vector<AddressCase> address_table() {
  // "example.com/" has 12 characters, so this text is exactly 2000 long, the longest that is
  // accepted. The row with one more "a" fails with the same words as an empty text.
  const std::string long_path = "example.com/" + std::string(2000 - 12, 'a');
  return {
      {"localhost:3000", "allowed", "http://localhost:3000/"},
      {"LOCALHOST:3000", "allowed", "https://localhost:3000/"},
      {"[::1]:8080", "allowed", "http://[::1]:8080/"},
      {"127.0.0.1/x", "allowed", "http://127.0.0.1/x"},
      {"  http://127.0.0.1:80/a/../b?q=1 2#top \u3000", "allowed", "http://127.0.0.1/b?q=1%202#top"},
      {"127.0.0.2", "ask 127.0.0.2", "https://127.0.0.2/"},
      {"Example.COM/a b?x='y'", "ask example.com", "https://example.com/a%20b?x=%27y%27"},
      {"https://bücher.example/", "ask xn--bcher-kva.example", "https://xn--bcher-kva.example/"},
      {"user@example.com", "refused Addresses with a name or password in them are not opened",
       "https://user@example.com/"},
      {"http://u:p@localhost/", "refused Addresses with a name or password in them are not opened",
       "http://u:p@localhost/"},
      {"a.localhost", "refused That address belongs to Corvella itself", "https://a.localhost/"},
      {"http://x.y.localhost./", "refused That address belongs to Corvella itself", "http://x.y.localhost./"},
      {"about:blank", "allowed", "about:blank"},
      {"about:config", "refused Only http and https pages open in the browser", "about:config"},
      {"ftp://example.com/f", "refused Only http and https pages open in the browser", "ftp://example.com/f"},
      {long_path, "ask example.com", "https://" + long_path},
      {long_path + "a", "failed Give an address", ""},
      {" \t\u00a0", "failed Give an address", ""},
      {"http://exa mple.com/", "failed That is not an address", ""},
      {"javascript:alert(1)", "failed That is not an address", ""},
  };
}

// "failed" means the text gave no address at all; the other three are verdicts on an address that
// was read.
std::string verdict_of(Browser& browser, std::string_view pane, const std::string& typed) {
  auto address = normalize_address(typed);
  if (!address) return "failed " + address.error();
  auto verdict = check_agent_address(browser, pane, *address);
  if (std::holds_alternative<Allowed>(verdict)) return "allowed";
  if (auto* ask = std::get_if<Ask>(&verdict)) return "ask " + ask->host;
  return "refused " + std::get<Refused>(verdict).why;
}

// Node's URL reading of each text: its href, or null when it does not parse.
std::vector<json::value> node_hrefs(const std::vector<std::string>& texts) {
  // The script prints one JSON value for each text and then a closing "end". The caller expects as
  // many values as texts, so that last line is not among them.
  const char* script = R"(for (const t of JSON.parse(process.argv[1])) {
      let h = null; try { h = new URL(t).href; } catch {}
      console.log(JSON.stringify(h));
    }
    console.log('"end"');)";
  return test::node_json_lines(script, texts);
}

}  // namespace

TEST(BrowserAddress, EachTypedTextGetsItsAddressAndVerdict) {
  Panes<HeadlessShell> run;
  std::vector<std::string> texts;
  for (const auto& row : address_table()) {
    SCOPED_TRACE(row.typed.substr(0, 60));
    EXPECT_EQ(verdict_of(*run.browser, "p1", row.typed), row.verdict);
    auto address = normalize_address(row.typed);
    if (address) {
      EXPECT_EQ(address->text, row.text);
    }
    // Rows that fail have no address to compare with Node's reading.
    if (!row.text.empty()) texts.push_back(row.text);
  }
  // The addresses are written as a browser writes them.
  ASSERT_FALSE(test::node_program().empty());
  // Finished addresses go in and must come out unchanged, so this also shows that parsing one
  // again does not alter it.
  auto node = node_hrefs(texts);
  ASSERT_EQ(node.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // A null would mean that Node could not parse the address; stopping here keeps as_string from
    // being called on it.
    ASSERT_TRUE(node[i].is_string()) << texts[i];
    EXPECT_EQ(node[i].as_string(), texts[i]);
  }
}

TEST(BrowserAddress, APanesListHoldsOnlyTextHostsOfThatPane) {
  struct Case {
    const char* file;  // browser.json before
    bool listed;       // example.com in pane p1
    const char* after;  // browser.json once the user let example.org into p1
  };
  // Only an entry that is text and matches letter for letter lists a host, so "EXAMPLE.COM" does
  // not cover example.com. Adding a host leaves the other entries, other panes and even the stray
  // number in place. A pane whose value is not a list is left untouched in the file, while a file
  // that is not an object at all is replaced by a new one.
  const Case cases[] = {
      {R"({"p1":["example.com"]})", true, R"({"p1":["example.com","example.org"]})"},
      {R"({"p1":[5,"example.com"],"p2":["a.example"]})", true,
       R"({"p1":[5,"example.com","example.org"],"p2":["a.example"]})"},
      {R"({"p1":["EXAMPLE.COM"]})", false, R"({"p1":["EXAMPLE.COM","example.org"]})"},
      {R"({"p2":["example.com"]})", false, R"({"p2":["example.com"],"p1":["example.org"]})"},
      {R"({"p1":"example.com"})", false, R"({"p1":"example.com"})"},
      {R"(["example.com"])", false, R"({"p1":["example.org"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Panes<HeadlessShell> run;
    // Written after the store was made, so the list has to be read when it is asked for, not when
    // the store is built.
    test::write_file(run.data.path / "browser.json", c.file);
    EXPECT_EQ(host_allowed(*run.browser, "p1", "example.com"), c.listed);
    allow_host(*run.browser, "p1", "example.org");
    // The second call must not add the host again; the expected file has it once.
    allow_host(*run.browser, "p1", "example.org");
    EXPECT_EQ(test::read_file(run.data.path / "browser.json"), c.after);
    // Let in for this run, whatever the file could keep.
    EXPECT_TRUE(host_allowed(*run.browser, "p1", "example.org"));
    EXPECT_FALSE(host_allowed(*run.browser, "p2", "example.org"));
  }
}

TEST(BrowserAddress, AHostTypedWhileTheListCannotBeSavedStillOpens) {
  Panes<HeadlessShell> run;
  std::filesystem::create_directories(run.data.path / "browser.json");  // a folder: the section cannot be read
  // The command fails only at opening the view. By then the typed host has been let in, which the
  // next lines check, and only for pane p1.
  EXPECT_EQ(shown(run.call("browser_go", R"({"pane":"p1","url":"example.org"})")),
            "failed: Corvella's window is not open");
  EXPECT_TRUE(host_allowed(*run.browser, "p1", "example.org"));
  EXPECT_EQ(verdict_of(*run.browser, "p1", "https://example.org/x"), "allowed");
  EXPECT_EQ(verdict_of(*run.browser, "p2", "https://example.org/x"), "ask example.org");
}

TEST(BrowserAddress, APageGoingToAnUnlistedHostIsStoppedAndTheMainWindowHears) {
  Panes<HeadlessShell> run;
  auto go = [&](const char* text) { return check_pane_navigation(*run.browser, "p1", *normalize_address(text)); };
  EXPECT_TRUE(go("http://localhost:5173/app"));
  // An address that is refused outright is stopped in silence. Only one whose host the user could
  // still let in is reported to the main window.
  EXPECT_FALSE(go("ftp://example.com/"));
  EXPECT_TRUE(run.events().empty());
  EXPECT_FALSE(go("https://Example.com/next#x"));
  EXPECT_EQ(run.events(), std::vector<std::string>{
                              R"(browser {"pane":"p1","blocked":"https://example.com/next#x","host":"example.com"})"});
  // This is the live entry, not a copy: the command below changes it and the check after that
  // reads the change through it.
  auto record = pane_entry(*run.browser, "p1");
  EXPECT_EQ(record->blocked, "https://example.com/next#x");
  // The user opening it lets it in, and empties the blocked address.
  (void)run.call("browser_go", R"({"pane":"p1","url":"https://example.com/next"})");
  EXPECT_FALSE(record->blocked);
  EXPECT_TRUE(go("https://example.com/other"));
}

// Other characters are dropped, not replaced, letters outside ASCII among them, and at most 60 of
// the rest are kept. Different ids can therefore give the same label: "p1" and "p1!" both give
// browser-p1, which the command test below relies on.
TEST(BrowserPane, LabelsKeepTheIdsLettersDigitsAndHyphens) {
  const std::pair<std::string, std::string> cases[] = {
      {"chat 42/ä-x", "browser-chat42-x"},
      {std::string(70, 'q'), "browser-" + std::string(60, 'q')},
      {"a_b.c", "browser-abc"},
      {"/// !", "browser-"},
  };
  for (const auto& [id, label] : cases) EXPECT_EQ(pane_label(id), label) << id;
}

TEST(BrowserPane, OnlyTheWantedPanesViewShowsWhereThePageWantsIt) {
  struct Case {
    std::optional<Placement> wanted;
    bool hidden;  // CORVELLA_HIDDEN
    std::vector<std::string> log;
  };
  const double nan = std::nan("");
  // Halves round away from zero, so 10.5 becomes 11 and -20.5 becomes -21. A view is shown only
  // when both sides are over 20 before rounding: 20 hides it, 20.5 shows it at 21. A height that
  // is not a number hides it too, but such a position counts as 0, and values too large for an int
  // stop at 2147483647. A wanted pane without a view hides the others.
  const std::vector<Case> cases = {
      {Placement{"p1", 10.5, -20.5, 400.4, 300.6}, false,
       {"place browser-p1 11 -21 400 301", "show browser-p1", "hide browser-p2"}},
      {Placement{"p1", 0, 0, 20, 300}, false, {"hide browser-p1", "hide browser-p2"}},
      {Placement{"p1", 0, 0, 20.5, 20.5}, false, {"place browser-p1 0 0 21 21", "show browser-p1", "hide browser-p2"}},
      {Placement{"p1", nan, 0, 300, nan}, false, {"hide browser-p1", "hide browser-p2"}},
      {Placement{"p3", 0, 0, 300, 300}, false, {"hide browser-p1", "hide browser-p2"}},
      {std::nullopt, false, {"hide browser-p1", "hide browser-p2"}},
      {Placement{"p2", nan, 1e12, 1e12, 50}, true, {"hide browser-p1", "place browser-p2 0 2147483647 2147483647 50"}},
  };
  for (const auto& c : cases) {
    Panes<FakeShell> run;
    // Being set is enough, even to an empty text. The wanted view is then placed but not shown, as
    // the last row expects.
    test::ScopedEnv hidden("CORVELLA_HIDDEN", c.hidden ? "" : nullptr);
    // Gives the entries a label without opening anything; the fake shell logs placements for any
    // label.
    for (const char* pane : {"p1", "p2"}) pane_entry(*run.browser, pane)->window = pane_label(pane);
    pane_entry(*run.browser, "p0");  // no view
    run.browser->placement = c.wanted;
    place_all(*run.browser);
    EXPECT_EQ(run.shell.take_log(), c.log) << (c.wanted ? c.wanted->pane : "none");
  }
  // The placement is kept without any view to place.
  Panes<HeadlessShell> bare;
  EXPECT_EQ(shown(bare.call("browser_place", R"({"pane":"p1","rect":[0,0,500,500]})")), "null");
  EXPECT_EQ(bare.browser->placement->width, 500);
}

TEST(BrowserPane, TheCommandsOpenLoadSteerAndCloseOneViewPerPane) {
  Panes<FakeShell> run;
  // The placement arrives before there is a view. It is kept, and opening the view then places and
  // shows it at once.
  EXPECT_EQ(shown(run.call("browser_place", R"({"pane":"p1","rect":[100,120,640,400]})")), "null");
  EXPECT_EQ(shown(run.call("browser_go", R"({"pane":"p1","url":"localhost:3000"})")), R"("http://localhost:3000/")");
  EXPECT_EQ(run.shell.take_log(), (std::vector<std::string>{"open browser-p1 http://localhost:3000/",
                                                           "place browser-p1 100 120 640 400", "show browser-p1"}));
  // A second address loads in the same view.
  EXPECT_EQ(shown(run.call("browser_go", R"({"pane":"p1","url":"127.0.0.1:8000/b"})")), R"("http://127.0.0.1:8000/b")");
  EXPECT_EQ(run.shell.take_log(), std::vector<std::string>{"load browser-p1 http://127.0.0.1:8000/b"});
  // Two addresses have gone through by now, but the main window is watched only once.
  EXPECT_EQ(run.shell.watches, 1);
  EXPECT_EQ(shown(run.call("browser_go", R"({"pane":"p1","url":"ftp://x/"})")),
            "failed: Only http and https pages open in the browser");
  // A second pane whose id gives the same label cannot have a view.
  EXPECT_EQ(shown(run.call("browser_go", R"({"pane":"p1!","url":"about:blank"})")),
            "failed: The browser did not open: a browser labelled browser-p1 is open already");
  // The failed opening leaves an entry without a view, so the state has a null address. A closed
  // pane, further down, gives an empty object instead.
  EXPECT_EQ(shown(run.call("browser_state", R"({"pane":"p1!"})")), R"({"url":null,"dev":false,"out":""})");
  // Drops anything logged so far, so that each step in the loop sees its own entry alone.
  run.shell.take_log();

  // The words are matched letter for letter, and one that is not known reloads the page: "Back"
  // with a capital does not go back.
  for (auto [what, op] : {std::pair{"back", "back"}, {"forward", "forward"}, {"Back", "reload"}, {"reload", "reload"}}) {
    EXPECT_EQ(shown(run.call("browser_nav", json::serialize(json::object{{"pane", "p1"}, {"what", what}}))), "null");
    EXPECT_EQ(run.shell.take_log(), std::vector<std::string>{std::string(op) + " browser-p1"}) << what;
  }
  EXPECT_EQ(shown(run.call("browser_state", R"({"pane":"p1"})")),
            R"({"url":"http://localhost:3000/","dev":false,"out":""})");
  EXPECT_EQ(shown(run.call("browser_close", R"({"pane":"p1"})")), "null");
  EXPECT_EQ(run.shell.take_log(), std::vector<std::string>{"destroy browser-p1"});
  // Closing a pane that is already closed succeeds and asks nothing of the shell.
  EXPECT_EQ(shown(run.call("browser_close", R"({"pane":"p1"})")), "null");
  EXPECT_TRUE(run.shell.take_log().empty());
  EXPECT_EQ(shown(run.call("browser_state", R"({"pane":"p1"})")), "{}");
  EXPECT_EQ(shown(run.call("browser_nav", R"({"pane":"p1","what":"back"})")), "failed: Nothing is open");
  EXPECT_EQ(shown(run.call("browser_nav", R"({"pane":"never","what":"back"})")), "failed: Nothing is open");
}

TEST(BrowserPane, TheViewsHandlersKeepTheRecordAndTellTheMainWindow) {
  Panes<FakeShell> run;
  ASSERT_TRUE(run.call("browser_go", R"({"pane":"p1","url":"localhost:3000"})"));
  // The handlers are called directly from here on, as the window layer would call them.
  PaneView view = run.shell.view("browser-p1");
  EXPECT_EQ(view.init_script, error_capture_script);
  // Pins the length of the script, so a change to the script has to change this number as well.
  EXPECT_EQ(std::string(error_capture_script).size(), 553u);
  EXPECT_EQ(view.data_folder, run.data.path / "browser");
  EXPECT_TRUE(std::filesystem::is_directory(run.data.path / "browser"));
  auto record = pane_entry(*run.browser, "p1");
  // The second argument tells whether the load has finished. The start only sets the loading mark;
  // the end clears it and counts the load.
  view.load("http://localhost:3000/", false);
  EXPECT_TRUE(record->loading);
  EXPECT_EQ(record->loads, 0u);
  view.load("http://localhost:3000/", true);
  EXPECT_FALSE(record->loading);
  EXPECT_EQ(record->loads, 1u);
  EXPECT_TRUE(view.navigation("http://localhost:3000/next"));
  EXPECT_FALSE(view.navigation("https://unlisted.example/"));
  // Text that is not an address is stopped without an event, so the list below has nothing for it.
  EXPECT_FALSE(view.navigation("not an address"));
  run.shell.take_log();
  // A page asking for a new window gets none. The address follows the same rules as a navigation:
  // an unlisted host is reported as blocked, an allowed one loads in the same view.
  view.new_window("https://unlisted.example/");
  view.new_window("http://localhost:3000/tab");
  EXPECT_EQ(run.shell.take_log(), std::vector<std::string>{"load browser-p1 http://localhost:3000/tab"});
  EXPECT_EQ(view.own_page_status(), 403);
  EXPECT_FALSE(view.download());
  // The same blocked address appears twice, once from the navigation and once from the new window.
  EXPECT_EQ(run.events(), (std::vector<std::string>{
                              R"(browser {"pane":"p1","url":"http://localhost:3000/","loading":true})",
                              R"(browser {"pane":"p1","url":"http://localhost:3000/","loading":false})",
                              R"(browser {"pane":"p1","blocked":"https://unlisted.example/","host":"unlisted.example"})",
                              R"(browser {"pane":"p1","blocked":"https://unlisted.example/","host":"unlisted.example"})",
                          }));

  // The main window's end closes every pane's browser; its moves place them again.
  ASSERT_TRUE(run.call("browser_go", R"({"pane":"p2","url":"about:blank"})"));
  run.shell.take_log();
  // False stands for a move or resize of the main window, true for its end. No placement was ever
  // given, so placing the views again hides both.
  run.shell.main_watch(false);
  EXPECT_EQ(run.shell.take_log(), (std::vector<std::string>{"hide browser-p1", "hide browser-p2"}));
  run.shell.main_watch(true);
  EXPECT_EQ(run.shell.take_log(), (std::vector<std::string>{"destroy browser-p1", "destroy browser-p2"}));
  // The entries go as well, not just the views.
  EXPECT_TRUE(run.browser->panes.empty());
}

TEST(BrowserPane, ADevServerIsShownOnceAndOnlyOnALocalHost) {
  Panes<FakeShell> run;
  // One flag for each run of a server. Once it is set, further addresses from that run are
  // ignored, so the call with port 5174 does nothing.
  std::atomic<bool> flag{false}, other{false}, third{false};
  show_dev_server(*run.browser, "p1", "http://localhost:5173/", flag);
  show_dev_server(*run.browser, "p1", "http://localhost:5174/", flag);
  show_dev_server(*run.browser, "p2", "http://example.com:5173/", other);
  show_dev_server(*run.browser, "p3", "not an address at all", third);
  // An address on another host, or one that cannot be read, uses up the flag too, although nothing
  // is opened for it.
  EXPECT_TRUE(other && third);
  EXPECT_EQ(run.events(), std::vector<std::string>{
                              R"(browser {"pane":"p1","open":true,"dev":{"state":"running","url":"http://localhost:5173/"}})"});
  // The view opens after show_dev_server has returned, so the test polls until the pane has one,
  // within the helper's time limit.
  test::within_seconds([&] {
    while (!pane_window(*run.browser, "p1")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  // Only the first entry is compared, because placing the new view can log more behind it.
  EXPECT_EQ(run.shell.take_log().front(), "open browser-p1 http://localhost:5173/");
  EXPECT_FALSE(pane_window(*run.browser, "p2"));
}

// The first answer takes the sender out of the slot, so the second finds nobody to send to and is
// dropped. The box still holds "first".
TEST(BrowserPane, AnAnswerSlotDeliversTheFirstAnswerOnly) {
  AnswerSlot<std::string> slot;
  auto box = make_one_shot<std::string>();
  slot.sender = box;
  answer_once(slot, std::string("first"));
  answer_once(slot, std::string("second"));
  EXPECT_EQ(box->peek(), "first");
  EXPECT_FALSE(slot.sender);
}

TEST(DevLaunch, CommentsGoAndStringsStay) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"a\": \"x // y\", // note\n\"b\": 1 /* more */}", "{\"a\": \"x // y\", \n\"b\": 1 }"},
      {R"({"q": "say \"/*\" here"} // end)", "{\"q\": \"say \\\"/*\\\" here\"} \n"},
      {"1 /*/ still in */2", "1 2"},
      {"1 /* never closed", "1 "},
      {"a/b // x\r\nc", "a/b \nc"},
  };
  for (const auto& [text, plain] : cases) EXPECT_EQ(remove_json_comments(text), plain) << text;
}

TEST(DevLaunch, EachProjectGetsItsCommandFolderAndAddress) {
  struct Case {
    const char* name;
    // The first usable configuration wins: entries that are not objects, or whose folder is
    // missing or outside the project, are passed over. An executable goes before a program, which
    // is run with node. Arguments that are not text are dropped. A url counts only on a local
    // host; otherwise the port is used, if it is a whole number from 1 to 65535, and else 3000.
    // Comments are accepted here, but a trailing comma makes the file unreadable and package.json
    // is tried instead.
    std::string launch;   // .claude/launch.json, or empty for none
    // Used when the launch file gives nothing, and only if the dev script is text; comments are
    // not accepted here. The port after -p or --port is read from at most five digits, so 123456
    // gives 12345. One digit is too few, and 99999 is over the range, so both fall back to the
    // tool's usual port: 5173 for vite, 4321 for astro and 3000 for the rest. Tool names are
    // matched in lower case only.
    std::string package;  // package.json, or empty for none
    // Of the environment, only text values under names made of letters, digits and underscores are
    // kept. BAD-NAME, NUM and the empty name drop out.
    std::string expected;  // show | cwd under the project | url | env, or "none"
  };
  auto config = [](const std::string& members) { return R"({"configurations": [)" + members + "]}"; };
  const std::vector<Case> cases = {
      {"comments", "// the servers\n" + config(R"({"runtimeExecutable": "npm", /* why */ "runtimeArgs": ["run", "dev", 5],
         "url": "http://localhost:5173/a//b"})"), "", "npm run dev | . | http://localhost:5173/a//b | "},
      {"trailing comma", config(R"({"runtimeExecutable": "npm",})"), R"({"scripts": {"dev": "vite --port 5174"}})",
       "npm run dev | . | http://localhost:5174 | "},
      {"outside first", config(R"("x", {"runtimeExecutable": "a", "cwd": ".."}, {"runtimeExecutable": "b"})"), "",
       "b | . | http://localhost:3000 | "},
      {"program", config(R"({"program": "server.js", "args": ["--fast", 3], "port": 8080})"), "",
       "node server.js --fast | . | http://localhost:8080 | "},
      {"both", config(R"({"runtimeExecutable": "deno", "runtimeArgs": ["task"], "program": "x.js", "args": ["y"]})"), "",
       "deno task | . | http://localhost:3000 | "},
      {"sub present", config(R"({"runtimeExecutable": "a", "cwd": "${workspaceFolder}/sub"})"), "",
       "a | sub | http://localhost:3000 | "},
      {"sub missing", config(R"({"runtimeExecutable": "a", "cwd": "${workspaceFolder}/gone"})"), "", "none"},
      {"port 0", config(R"({"runtimeExecutable": "a", "port": 0})"), "", "a | . | http://localhost:3000 | "},
      {"port 70000", config(R"({"runtimeExecutable": "a", "port": 70000})"), "", "a | . | http://localhost:3000 | "},
      {"port -1", config(R"({"runtimeExecutable": "a", "port": -1})"), "", "a | . | http://localhost:3000 | "},
      {"port 3.5", config(R"({"runtimeExecutable": "a", "port": 3.5})"), "", "a | . | http://localhost:3000 | "},
      {"port text", config(R"({"runtimeExecutable": "a", "port": "80"})"), "", "a | . | http://localhost:3000 | "},
      {"url elsewhere", config(R"({"runtimeExecutable": "a", "port": 4000, "url": "http://192.168.1.5:4000/"})"), "",
       "a | . | http://localhost:4000 | "},
      {"url bare", config(R"({"runtimeExecutable": "a", "url": "localhost:4000/app"})"), "",
       "a | . | http://localhost:4000/app | "},
      {"env", config(R"({"runtimeExecutable": "a", "env": {"GOOD_1": "x y", "BAD-NAME": "1", "NUM": 5, "QUOTE": "it's", "": "e"}})"),
       "", "a | . | http://localhost:3000 | GOOD_1=x y;QUOTE=it's;"},
      {"package --port=", "", R"({"scripts": {"dev": "next dev --port=5174"}})", "npm run dev | . | http://localhost:5174 | "},
      {"package six digits", "", R"({"scripts": {"dev": "serve -p 123456"}})", "npm run dev | . | http://localhost:12345 | "},
      {"package -p 99999", "", R"({"scripts": {"dev": "vite -p 99999"}})", "npm run dev | . | http://localhost:5173 | "},
      {"package one digit", "", R"({"scripts": {"dev": "serve -p 7"}})", "npm run dev | . | http://localhost:3000 | "},
      {"package VITE", "", R"({"scripts": {"dev": "VITE"}})", "npm run dev | . | http://localhost:3000 | "},
      {"package astro", "", R"({"scripts": {"dev": "astro dev"}})", "npm run dev | . | http://localhost:4321 | "},
      {"package dev not text", "", R"({"scripts": {"dev": ["vite"]}})", "none"},
      {"package with comments", "", "{\"scripts\": {\"dev\": \"vite\"}} // no", "none"},
      {"nothing", "", "", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir top;
    // The temporary folder may itself be reached through a link. Without resolving it first, the
    // folder in the result could not be compared with this path.
    const auto project = std::filesystem::canonical(top.path) / "project";
    // Made for each case, so the row with "sub" finds its folder while the one with "gone" does
    // not.
    std::filesystem::create_directories(project / "sub");
    if (!c.launch.empty()) test::put(project / ".claude" / "launch.json", c.launch);
    if (!c.package.empty()) test::put(project / "package.json", c.package);
    auto launch = dev_launch_settings(project);
    std::string got = "none";
    if (launch) {
      std::string env;
      for (const auto& [k, v] : launch->env) env += k + "=" + v + ";";
      got = launch->show + " | " + launch->cwd.lexically_relative(project).string() + " | " + launch->url + " | " + env;
      std::string words;
      for (const auto& w : launch->argv) words += (words.empty() ? "" : " ") + w;
      // The text that is shown must be the words that are run, joined by single spaces.
      EXPECT_EQ(words, launch->show);
    }
    EXPECT_EQ(got, c.expected);
  }
}

// The settings are read beneath the folder and only while small: a file reached through a link that
// leads out of it, or one past 1 MB, counts as no file, while a link that stays inside is followed.
TEST(DevLaunch, SettingsOutsideTheFolderOrTooBigCountAsNone) {
  test::TempDir top;
  const auto root = std::filesystem::canonical(top.path);
  const std::string dev = R"({"scripts": {"dev": "vite"}})";
  const std::string launch = R"({"configurations": [{"runtimeExecutable": "a"}]})";
  // These lie beside the project folders, not in them, and would be accepted if they were inside.
  // The rows that link here can therefore fail only because of where the files are.
  test::put(root / "elsewhere" / "package.json", dev);
  test::put(root / "elsewhere" / "launch.json", launch);
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    bool found;
  } cases[] = {
      {"package linked outside",
       [&](const auto& p) { std::filesystem::create_symlink(root / "elsewhere" / "package.json", p / "package.json"); },
       false},
      {"launch linked outside",
       [&](const auto& p) {
         std::filesystem::create_directories(p / ".claude");
         std::filesystem::create_symlink(root / "elsewhere" / "launch.json", p / ".claude" / "launch.json");
       },
       false},
      {"settings folder linked outside",
       [&](const auto& p) { std::filesystem::create_symlink(root / "elsewhere", p / ".claude"); }, false},
      {"package over 1 MB",
       [&](const auto& p) {
         // The padding alone is 1 MB, so the rest of the text takes the file past the limit. It is
         // still valid JSON with a usable dev script, so only its size can rule it out.
         test::put(p / "package.json", R"({"scripts": {"dev": "vite"}, "pad": ")" + std::string(1024 * 1024, 'x') + "\"}");
       },
       false},
      {"package linked inside",
       [&](const auto& p) {
         // The link's target is relative, so it is looked up from the folder the link is in and
         // stays inside the project.
         test::put(p / "real.json", dev);
         std::filesystem::create_symlink("real.json", p / "package.json");
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto project = root / ("p" + std::to_string(n++));
    std::filesystem::create_directories(project);
    c.make(project);
    EXPECT_EQ(dev_launch_settings(project).has_value(), c.found);
  }
}

TEST(DevLaunch, AProjectNamedThroughALinkOrDotsKeepsItsFolders) {
  test::TempDir top;
  const auto real = std::filesystem::canonical(top.path) / "real";
  test::put(real / ".claude" / "launch.json", R"({"configurations": [{"runtimeExecutable": "a", "cwd": "web"}]})");
  std::filesystem::create_directories(real / "web");
  std::filesystem::create_symlink(real, top.path / "link");
  // Both spellings differ from the real path, yet the folder in the result must be the resolved
  // one.
  for (const auto& named : {top.path / "link", real / ".." / "real"}) {
    auto launch = dev_launch_settings(named);
    ASSERT_TRUE(launch) << named;
    EXPECT_EQ(launch->cwd, real / "web");
  }
}

TEST(DevServer, TheLastLinesAreKept) {
  std::string hundred;
  for (int i = 1; i <= 100; ++i) hundred += "line " + std::to_string(i) + "\r\n";
  std::string last;
  for (int i = 41; i <= 100; ++i) last += (i == 41 ? "" : "\n") + std::string("line ") + std::to_string(i);
  // Blank lines at the end are dropped, while one in the middle stays. A carriage return goes only
  // when it stands before a line break, so the one inside "a\rb" is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"a\r\nb\n\n \t\n", "a\nb"}, {"x\n\ny\n", "x\n\ny"}, {"a\rb\n", "a\rb"}, {hundred, last},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(last_output_lines(text), lines) << text.substr(0, 20);
}

TEST(DevServer, OutputLinesShowTheFirstLocalAddressOnceAndTellThePageAtMostEvery300ms) {
  Panes<HeadlessShell> run;
  DevRun dev{"p1", run.browser};
  std::string output;
  // The colour codes around the address and the full stop behind it must not become part of it.
  // The second line has a local address too, but the first has already been shown.
  on_dev_output_line(output, dev, "\x1b[32m  Local: \x1b[1mhttp://localhost:5173/\x1b[0m.");
  on_dev_output_line(output, dev, "  Network: http://127.0.0.1:5174/app),");
  EXPECT_TRUE(*dev.shown);
  EXPECT_EQ(output, "\x1b[32m  Local: \x1b[1mhttp://localhost:5173/\x1b[0m.\n  Network: http://127.0.0.1:5174/app),\n");
  // The first line gives two events, one to open the address and one with the output. The second
  // line comes within 300 ms, so its event is held back.
  EXPECT_EQ(run.events(), (std::vector<std::string>{
                              R"(browser {"pane":"p1","open":true,"dev":{"state":"running","url":"http://localhost:5173/"}})",
                              R"(browser {"pane":"p1","dev":{"state":"running","out":"\u001b[32m  Local: \u001b[1mhttp://localhost:5173/\u001b[0m."}})",
                          }));
  // The pane's entry is brought up to date with each line, even when the event is held back.
  EXPECT_EQ(pane_entry(*run.browser, "p1")->output, last_output_lines(output));
  // Past the cap only the tail stays, cut at a character, and the page sees at most 60 lines of it.
  DevRun chatty{"p2", run.browser};
  chatty.shown->store(true);
  std::string big;
  // A row takes 342 bytes before its number and line break, so 300 of them come to over 100,000
  // bytes, well past the cap of 60,000. The characters of two, three and four bytes make it likely
  // that a careless cut would land inside one and leave invalid UTF-8.
  const std::string row = std::string(333, 'x') + "ä€😀";
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) on_dev_output_line(big, chatty, row + std::to_string(i));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  EXPECT_LE(big.size(), 60000u);
  EXPECT_TRUE(is_valid_utf8(big));
  auto kept = pane_entry(*run.browser, "p2")->output;
  // 60 lines have 59 breaks between them.
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 59);
  EXPECT_TRUE(kept.ends_with(row + "299"));
  // One "running" for the burst, and one more for each 300 ms it took on a slow machine.
  EXPECT_GE(run.events().size(), 3u);
  EXPECT_LE(run.events().size(), 3u + static_cast<std::size_t>(took.count() / 300));
  // What the burst's last 300 ms held back is sent once the 300 ms are over, and only once; after the
  // run's end nothing more goes as running.
  const auto sent = run.events().size();
  // Called straight after the burst, when the 300 ms are normally not over yet; the call after the
  // wait is the one expected to send.
  send_held_dev_output(chatty);
  std::this_thread::sleep_for(std::chrono::milliseconds(320));
  send_held_dev_output(chatty);
  send_held_dev_output(chatty);
  // At most one more, however often it is called. The check after it looks at the last event, so
  // it also holds if a slow burst had already sent its final row.
  ASSERT_LE(run.events().size(), sent + 1);
  EXPECT_TRUE(run.events().back().ends_with(row + "299\"}}"));
  on_dev_output_line(big, chatty, "after the end");
  // The run ends with a line possibly still held. The wait rules out the 300 ms limit as the
  // reason that nothing is sent.
  chatty.over = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(320));
  // Counted after the line and the wait, so it makes no difference whether that line went out at
  // once or was held.
  const auto ended = run.events().size();
  send_held_dev_output(chatty);
  EXPECT_EQ(run.events().size(), ended);
}
