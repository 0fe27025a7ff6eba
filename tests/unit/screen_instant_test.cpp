// Plain screen commands done at once: what each phrase stands for, the one command line made of it, and
// the screen command itself in every mode, on a private X server with xev as the window under the pointer.
#include <gtest/gtest.h>

#include <list>
#include <thread>

#include "screen/instant.h"
#include "screen/state.h"
#include "test_support.h"
#include "util/process.h"

using namespace corvella;
using namespace corvella::screen;
using corvella::test::ScopedEnv;

namespace {

// Turns an action into words so that a failed comparison can be read. The last branch takes
// whatever alternative is left, which must have dx, dy and factor; a new kind of action needs a
// branch of its own before it.
std::string describe(const std::optional<InstantAction>& a) {
  if (!a) return "nothing";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, instant::Open>) return "open " + v.target;
        else if constexpr (std::is_same_v<T, instant::Scroll>)
          return "scroll " + std::to_string(v.notches) + " " + std::to_string(v.pages);
        else if constexpr (std::is_same_v<T, instant::Keys>) {
          std::string out = "keys";
          for (const auto& k : v.keys) out += " " + k;
          return out;
        } else if constexpr (std::is_same_v<T, instant::Click>)
          return "click " + std::to_string(v.count) + (v.right ? " right" : "");
        else if constexpr (std::is_same_v<T, instant::Type>) return "type " + v.text;
        else return "repeat " + std::to_string(v.dx) + " " + std::to_string(v.dy) + " " + std::to_string(v.factor);
      },
      *a);
}

// Comparing serialized text makes the order of the members count as well as their values.
std::string shown(const json::value& v) { return json::serialize(v); }

// The answer for a text that is not carried out here, whether it was not understood or is not
// allowed to run at once.
const json::object to_chat{{"matched", false}, {"sendToChat", true}};

}  // namespace

TEST(InstantCommand, WhatEachPhraseStandsFor) {
  const RecentScroll none;
  // The second number is the age of the last scroll and the last two are its dx and dy. An age of
  // 15 can still be repeated, 16 cannot.
  const RecentScroll recent{true, 10, 0, 360}, stale{true, 16, 0, 360}, just{true, 3, 0, 360};
  // A last scroll of 0, 0 is recent but leaves nothing to repeat, so "again" gives no action.
  const RecentScroll zero{true, 1, 0, 0}, edge{true, 15, 0, 360};
  using A = std::optional<InstantAction>;
  const A nothing;
  // The same text can stand for different actions depending on the last scroll. "next page"
  // repeats a recent one and is otherwise a page of its own, while "another" means nothing without
  // a recent scroll.
  struct Case {
    std::string text;
    RecentScroll last;
    A want;
  };
  // Amounts count in 120s: a plain scroll is 360, "a bit" is 120, and "up 5 times" is 5 x 120 with
  // a minus for up, -600. Pages are kept as a fraction, since the height is not known yet. Two
  // limits on length are tested at their edges: 2000 characters of typed text, and 2016 for the
  // whole command, where "scroll down" has 11 and trailing spaces count. The quoted text of 2001
  // makes a command of 2008, so it is the limit on typed text that refuses it.
  const std::vector<Case> cases = {
      {"Hey corvella, can you scroll down please!", none, instant::Scroll{360, 0}},
      {"please scroll down a bit.", none, instant::Scroll{120, 0}},
      {"scroll up 5 times", none, instant::Scroll{-600, 0}},
      {"scroll down 31", none, nothing},
      {"scroll down 0", none, nothing},
      {"scroll down a lot", none, instant::Scroll{960, 0}},
      {"scroll down a little bit", none, instant::Scroll{120, 0}},
      {"scroll down more", none, instant::Scroll{360, 0}},
      {"scroll down half a page", none, instant::Scroll{0, 0.5}},
      {"go up two pages", none, instant::Scroll{0, -2.0}},
      {"move down 12 screens", none, nothing},
      {"scroll down a page", none, instant::Scroll{0, 1.0}},
      {"page up", none, instant::Scroll{0, -1.0}},
      {"next page", none, instant::Scroll{0, 1.0}},
      {"another", none, nothing},
      {"another page", none, instant::Scroll{0, 1.0}},
      {"next page", recent, instant::Repeat{0, 360, 1.0}},
      {"another", recent, instant::Repeat{0, 360, 1.0}},
      {"again", edge, instant::Repeat{0, 360, 1.0}},
      {"again", stale, nothing},
      {"another", stale, nothing},
      {"next page", stale, instant::Scroll{0, 1.0}},
      {"again", zero, nothing},
      {"a little more", just, instant::Repeat{0, 360, 0.5}},
      {"keep scrolling", just, instant::Repeat{0, 360, 1.0}},
      {"go back", none, nothing},
      {"reload this page", none, nothing},
      {"find on this page", none, nothing},
      {"open a new tab", none, nothing},
      {"undo that", none, instant::Keys{{"control", "z"}}},
      {"undo 'x'", none, nothing},
      {"next tab", none, instant::Keys{{"control", "tab"}}},
      {"switch to the previous tab", none, instant::Keys{{"control", "shift", "tab"}}},
      {"zoom out", none, instant::Keys{{"control", "-"}}},
      {"Zoom in!", none, instant::Keys{{"control", "="}}},
      {"double-click", none, instant::Click{2, false}},
      {"right click here", none, instant::Click{1, true}},
      {"click here", none, instant::Click{1, false}},
      {"type hello world", none, instant::Type{"hello world"}},
      {"type hello and goodbye", none, nothing},
      {"type the answer", none, nothing},
      {"type 'hello, and goodbye'", none, instant::Type{"hello, and goodbye"}},
      {"type \u201Cit\u2019s done\u201D", none, instant::Type{"it's done"}},
      {"type", none, nothing},
      {"type '" + std::string(2000, 'x') + "'", none, instant::Type{std::string(2000, 'x')}},
      {"type '" + std::string(2001, 'x') + "'", none, nothing},
      {"open example.com", none, instant::Open{"https://example.com"}},
      {"open docs.example.org.", none, instant::Open{"https://docs.example.org"}},
      {"Open https://example.com/a?b=c", none, instant::Open{"https://example.com/a?b=c"}},
      {"open \"http://example.com\"", none, instant::Open{"http://example.com"}},
      {"open notes.txt", none, instant::Open{"notes.txt"}},
      {"OPEN example.com", none, instant::Open{"example.com"}},
      {"open the Downloads folder", none, instant::Open{"Downloads"}},
      {"open my notes app", none, instant::Open{"notes"}},
      {"open it", none, nothing},
      {"open new tab", none, nothing},
      {"open big red car wash place", none, nothing},
      // Never a path or a program file: those go to the chat.
      {"open /usr/bin/xterm", none, nothing},
      {"open ~/.bashrc and run it", none, nothing},
      {"press the enter key", none, instant::Keys{{"return"}}},
      {"press control + shift + t", none, instant::Keys{{"control", "shift", "t"}}},
      {"press ctrl+w", none, instant::Keys{{"control", "w"}}},
      {"press a b c d e f", none, nothing},
      {"press the moon", none, nothing},
      {"scroll\ndown", none, nothing},
      {"scroll down\n", none, instant::Scroll{360, 0}},
      {"scroll down" + std::string(2006, ' '), none, nothing},
      {"scroll down" + std::string(2005, ' '), none, instant::Scroll{360, 0}},
      {"scroll down \xff", none, nothing},
      {"tell me a joke", none, nothing},
      {"", none, nothing},
  };
  for (const auto& c : cases) {
    auto got = instant_command(c.text, c.last);
    EXPECT_EQ(describe(got), describe(c.want)) << c.text.substr(0, 60);
    // describe() prints fractions with six decimals only, so the actions themselves are compared
    // too; the line above is there for its readable message.
    EXPECT_TRUE(got == c.want) << c.text.substr(0, 60);
  }
}

// Blanks outside the quotes are dropped and those inside are kept. The marks must be a matching
// pair in the right order, and a lone mark cannot both open and close. Empty quotes give an empty
// string, which is not the same as no quotes at all.
TEST(InstantCommand, StripQuotes) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  const Case cases[] = {{" 'a b' ", "a b"}, {"\"\"", ""}, {"'", std::nullopt}, {"'a\"", std::nullopt},
                        {"\u201C x \u201D", " x "}, {"\u201D x \u201C", std::nullopt}, {"plain", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(strip_quotes(c.text), c.want) << c.text;
}

TEST(InstantCommand, TheLineOfEachAction) {
  using P = std::optional<std::pair<std::int32_t, std::int32_t>>;
  const P none, at{P::value_type{10, 20}};
  // want holds the finished line, or the message when error is set.
  struct Case {
    InstantAction action;
    P pointer;
    std::uint32_t width, height;
    std::string want;
    bool error = false;
  };
  // A page is 85 percent of the height: 1080 x 0.85 = 918, half of it 459. On a height of 200,
  // half a page would be 85 and is raised to 120 with its sign kept; a huge one stops at
  // 2147483647. A repeat has a smaller floor of 40, so 60 x 0.5 = 30 becomes 40 and -37.5 becomes
  // -40, while a 0 stays 0. Scrolls without a pointer go to the middle of the screen, but a click
  // without one is an error. Typed text is escaped so that it stays on one line.
  const std::vector<Case> cases = {
      {instant::Scroll{0, 1.0}, none, 1920, 1080, "scroll 960 540 0 918"},
      {instant::Scroll{0, 0.5}, none, 1920, 1080, "scroll 960 540 0 459"},
      {instant::Scroll{0, -1.0}, none, 1920, 1080, "scroll 960 540 0 -918"},
      {instant::Scroll{0, 0.5}, none, 300, 200, "scroll 150 100 0 120"},
      {instant::Scroll{0, -0.5}, none, 300, 200, "scroll 150 100 0 -120"},
      {instant::Scroll{0, 10}, none, 2, UINT32_MAX, "scroll 1 2147483647 0 2147483647"},
      {instant::Scroll{-360, 0}, at, 1920, 1080, "scroll 10 20 0 -360"},
      {instant::Repeat{0, 918, 1.0}, none, 1920, 1080, "scroll 960 540 0 918"},
      {instant::Repeat{0, 918, 0.5}, none, 1920, 1080, "scroll 960 540 0 459"},
      {instant::Repeat{60, -60, 0.5}, none, 1920, 1080, "scroll 960 540 40 -40"},
      {instant::Repeat{0, -75, 0.5}, none, 1920, 1080, "scroll 960 540 0 -40"},
      {instant::Repeat{0, 2147483647, 1.0}, none, 1920, 1080, "scroll 960 540 0 2147483647"},
      {instant::Keys{{"control", "shift", "t"}}, none, 1920, 1080, "press control+shift+t"},
      {instant::Click{1, false}, at, 1920, 1080, "click 10 20 \"where you point\""},
      {instant::Click{1, true}, at, 1920, 1080, "click 10 20 right \"where you point\""},
      {instant::Click{2, false}, at, 1920, 1080, "double 10 20 \"where you point\""},
      {instant::Click{1, false}, none, 1920, 1080,
       "Point at what to click first: the pointer is not on the screen Corvella sees.", true},
      {instant::Type{"say \"hi\"\nback\\slash"}, none, 1920, 1080, R"(type "say \"hi\"\nback\\slash")"},
      {instant::Open{"https://example.com"}, none, 1920, 1080, "open \"https://example.com\""},
      {instant::Open{"run.sh"}, none, 1920, 1080, "open takes the app's name without .exe or another ending", true},
  };
  for (const auto& c : cases) {
    auto line = instant_line(c.action, c.pointer, c.width, c.height);
    ASSERT_EQ(line.has_value(), !c.error) << c.want;
    // Reads the side that the result really has, so lines and messages share one check.
    EXPECT_EQ(line ? *line : line.error(), c.want);
  }
}

// What is decided before the screen is looked at: Guide and a Drive not yet allowed hand every text to
// the chat, a hidden run has no screen, and a pane that was off is on in Dry run whatever the answer.
TEST(ScreenCommand, BeforeTheScreen) {
  ScopedEnv hidden("CORVELLA_HIDDEN", "1");
  // In a hidden run this error shows that the text was understood and allowed and got as far as
  // the screen; to_chat means it was turned away before that.
  const json::object off_screen{{"matched", true}, {"error", "The real screen is off in test runs"}};
  struct Case {
    const char* pane;
    // Without a value the pane is left off, and the command itself has to switch it on.
    std::optional<ScreenMode> mode;
    bool allow;
    std::string text;
    json::object want;
  };
  // The same kind of phrase ends differently by mode: "scroll down" goes to the chat in Guide and
  // in a Drive that is not allowed, while "next tab" in an allowed Drive goes on to the screen. An
  // unknown phrase or a text over the limit goes to the chat even in Dry run.
  const std::vector<Case> cases = {
      {"i-off", std::nullopt, false, "scroll down a bit", off_screen},
      {"i-off2", std::nullopt, false, "go back", to_chat},
      {"i-dry", ScreenMode::DryRun, false, "open notepad", off_screen},
      {"i-dry", ScreenMode::DryRun, false, "type '" + std::string(2001, 'x') + "'", to_chat},
      {"i-guide", ScreenMode::Guide, false, "scroll down", to_chat},
      {"i-guide", ScreenMode::Guide, false, "tell me a joke", to_chat},
      {"i-drive", ScreenMode::Drive, false, "scroll down", to_chat},
      {"i-drive-ok", ScreenMode::Drive, true, "next tab", off_screen},
  };
  for (const auto& c : cases) {
    // Pane state is kept by name and outlives a case. "i-dry" and "i-guide" appear twice, so each
    // case starts by dropping what the earlier one left.
    forget_pane_screen(c.pane);
    if (c.mode) set_pane_screen(c.pane, true, *c.mode);
    if (c.allow) allow_drive(c.pane);
    EXPECT_EQ(shown(screen_command(c.pane, c.text)), shown(c.want)) << c.pane << ": " << c.text.substr(0, 40);
    // Checked for the refused texts too: the answer makes no difference to the pane being on.
    EXPECT_TRUE(screen_on(c.pane)) << c.pane;
    EXPECT_EQ(screen_mode(c.pane), c.mode.value_or(ScreenMode::DryRun)) << c.pane;
    bool scrolled = false;
    // A scroll that failed must not be remembered, or a later "again" would repeat something that
    // never happened.
    with_existing_entry(c.pane, [&](PaneScreen& e) { scrolled = e.last_scroll.has_value(); });
    EXPECT_FALSE(scrolled) << c.pane;
  }
}

namespace {

// A private Xvfb of 1920 x 1080 with xev's window over all of it, and xdotool to place the pointer.
class OnScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, so the three programs are looked up once and not again for every test.
    static const auto xvfb = find_program("Xvfb"), xev = find_program("xev"), xdotool = find_program("xdotool");
    if (!xvfb || !xev || !xdotool) GTEST_SKIP() << "Xvfb, xev or xdotool is not installed";
    xdotool_ = xdotool->string();
    server_.emplace(std::vector<std::string>{xvfb->string(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                                             "-noreset", "-displayfd", "1"},
                    test::Helper::Output{dir_.path / "display", dir_.path / "log"});
    std::string display = test::x_display_of(*server_, dir_.path / "display");
    ASSERT_FALSE(display.empty()) << test::read_file(dir_.path / "log");
    env_.emplace_back("DISPLAY", display.c_str());
    // Any of these left over from the surroundings could make the program refuse this X server.
    for (const char* name : {"CORVELLA_HIDDEN", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"}) env_.emplace_back(name, nullptr);
    // The button events are what presses() reads; the structure events are asked for only because
    // they include MapNotify, which tells that the window is up.
    xev_.emplace(std::vector<std::string>{xev->string(), "-geometry", "1900x1060+0+0", "-event", "button", "-event",
                                          "structure"},
                 test::Helper::Output{dir_.path / "xev", dir_.path / "xev-err"});
    // A press sent before the window is mapped would not reach xev and would be missing from the
    // count.
    ASSERT_TRUE(seen_in_xev("MapNotify")) << test::read_file(dir_.path / "xev-err");
  }

  // Whether xev has printed the text, within five seconds.
  bool seen_in_xev(std::string_view text) {
    for (int i = 0; i < 500; ++i) {
      if (test::read_file(dir_.path / "xev").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // xev's button presses since the last call, as "b5 b5 b5".
  std::string presses() {
    // xev is a separate process and writes its output a little after the press, so it gets a
    // moment before the file is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string all = test::read_file(dir_.path / "xev"), out;
    // Starts at read_, behind what earlier calls reported. Releases are printed as ButtonRelease
    // and so are not counted.
    for (std::size_t at = all.find("ButtonPress", read_); at != std::string::npos; at = all.find("ButtonPress", at + 1)) {
      std::size_t b = all.find("button ", at);
      if (b == std::string::npos) break;
      // Takes what lies between "button " (7 characters) and the next comma: "button 5,
      // same_screen" gives 5, added as "b5".
      out += (out.empty() ? "b" : " b") + all.substr(b + 7, all.find(',', b) - b - 7);
    }
    // Everything up to here counts as reported, so the next call returns only new presses.
    read_ = all.size();
    return out;
  }
  // Waits up to five seconds for xdotool to end, because a command that reads the pointer right
  // afterwards must find it in its new place.
  void point_at(int x, int y) {
    test::Helper h({xdotool_, "mousemove", std::to_string(x), std::to_string(y)});
    for (int i = 0; i < 500 && test::alive(h.pid()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    (void)h.end();
  }

  // Members go in reverse order: first the environment is put back, then xev goes, then its
  // server, and last the folder that both write into.
  test::TempDir dir_;
  std::string xdotool_;
  std::optional<test::Helper> server_, xev_;
  std::list<ScopedEnv> env_;
  // How many bytes of xev's output presses() has already gone through.
  std::size_t read_ = 0;
};

}  // namespace

TEST_F(OnScreen, DryRunShowsTheLineAtTheMiddle) {
  const char* pane = "i-screen-dry";
  forget_pane_screen(pane);
  point_at(100, 100);  // Dry run never reads the pointer
  // The whole answer in Dry run: the line is shown, and there is no "ran" or "report" as there is
  // in Drive.
  auto dry = [](const char* line) { return shown(json::object{{"matched", true}, {"mode", "dry"}, {"line", line}}); };
  struct Case {
    const char* text;
    std::string want;
  };
  // The order matters, as all cases share one pane. "again" repeats the 918 of the page before it,
  // and "a little more" halves that to 459, which shows that Dry run remembers its scrolls too.
  // Some texts that are valid commands, such as "press ctrl+w", still go to the chat. "click here"
  // fails although the pointer is on the screen, since without reading it there is no place to
  // click.
  const Case cases[] = {
      {"scroll down a bit", dry("scroll 960 540 0 120")},
      {"scroll down a page", dry("scroll 960 540 0 918")},
      {"again", dry("scroll 960 540 0 918")},
      {"a little more", dry("scroll 960 540 0 459")},
      {"page up", dry("scroll 960 540 0 -918")},
      {"next tab", dry("press control+tab")},
      {"open example.com", dry("open \"https://example.com\"")},
      {"type 'sudo rm -rf /'", shown(to_chat)},
      {"type 'line one'", dry("type \"line one\"")},
      {"press ctrl+w", shown(to_chat)},
      {"open terminal", shown(to_chat)},
      {"click here",
       shown(json::object{{"matched", true},
                          {"error", "Point at what to click first: the pointer is not on the screen Corvella sees."}})},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(screen_command(pane, c.text)), c.want) << c.text;
  // Checked after all the cases: none of the lines shown was carried out as a button press.
  EXPECT_EQ(presses(), "");
}

TEST_F(OnScreen, DriveActsWhereThePointerIs) {
  const char* pane = "i-screen-drive";
  forget_pane_screen(pane);
  // Drive alone is not enough: until allow_drive is called for the pane, every text goes to the
  // chat.
  set_pane_screen(pane, true, ScreenMode::Drive);
  allow_drive(pane);
  point_at(500, 400);
  auto got = screen_command(pane, "scroll down");
  // Refers into got, so it must not be used once got is assigned again further down.
  const auto& o = got.as_object();
  // The place is the pointer's 500 400, not the middle 960 540 that Dry run uses. The extra quotes
  // belong to the JSON form of a string.
  EXPECT_EQ(shown(o.at("line")), "\"scroll 500 400 0 360\"") << shown(got);
  EXPECT_EQ(o.at("ran"), json::value(true)) << shown(got);
  EXPECT_EQ(o.at("report").as_string(), "scroll 500 400 0 360  ->  done\nLook at the screen again before the next step.\n");
  // The names are collected in the order they are stored, so this checks that order and that there
  // is no further member.
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"matched", "mode", "line", "ran", "report"}));
  // The amount of 360 arrives as three notches of 120, each one press of button 5.
  EXPECT_EQ(presses(), "b5 b5 b5");

  point_at(700, 300);
  got = screen_command(pane, "right click here");
  EXPECT_EQ(got.as_object().at("line"), json::value("click 700 300 right \"where you point\"")) << shown(got);
  // A single b3 also shows that the three wheel presses from before are not reported a second
  // time.
  EXPECT_EQ(presses(), "b3");
  // What the gate would ask about goes to the chat, with nothing pressed.
  EXPECT_EQ(shown(screen_command(pane, "press ctrl+q")), shown(to_chat));
  EXPECT_EQ(presses(), "");
}
