/*
 * Tests the parser that turns lines written by a model into screen steps. Most tests are tables:
 * outcome parses one line, describe writes the resulting step as short text, and the row holds the
 * text expected. Blocks of several lines go through parse_screen_lines, while numbers, key names
 * and quoting are also tested directly. The random test at the end feeds both raw bytes and
 * shuffled pieces of the language to the parser and passes each step on to the gate.
 */
#include "screen/language.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "screen/gate.h"
#include "util/text.h"

using namespace corvella;
using namespace corvella::screen;

namespace {

// Anything that is neither left nor right is called middle, so a new button would need its own
// case here.
std::string button_word(MouseButton b) {
  return b == MouseButton::left ? "left" : b == MouseButton::right ? "right" : "middle";
}

std::string join(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : " ") + k;
  return out;
}

// A step as one short line, so that tables can say what they expect.
std::string describe(const ScreenStep& s) {
  // Coordinates and texts are written the same way for all steps; the single quotes make an empty
  // or padded text visible in a row.
  auto n = [](std::int32_t v) { return std::to_string(v); };
  auto q = [](const std::string& t) { return "'" + t + "'"; };
  // A local class cannot use the variables of the function around it, so the two lambdas are
  // handed in as reference members. std::visit needs a call for each alternative, so a step type
  // added to ScreenStep does not compile here until it has its own line.
  struct {
    decltype(n)& num;
    decltype(q)& quoted;
    std::string operator()(const step::Move& m) { return "move " + num(m.x) + " " + num(m.y); }
    std::string operator()(const step::Click& c) {
      return "click " + num(c.x) + " " + num(c.y) + " " + button_word(c.button) + " x" +
             std::to_string(c.count) + " " + quoted(c.name);
    }
    std::string operator()(const step::Double& d) {
      return "double " + num(d.x) + " " + num(d.y) + " " + quoted(d.name);
    }
    std::string operator()(const step::Drag& d) {
      return "drag " + num(d.x1) + " " + num(d.y1) + " " + num(d.x2) + " " + num(d.y2);
    }
    std::string operator()(const step::Scroll& s) {
      return "scroll " + num(s.x) + " " + num(s.y) + " " + num(s.dx) + " " + num(s.dy);
    }
    std::string operator()(const step::Type& t) { return "type " + quoted(t.text); }
    std::string operator()(const step::Press& p) { return "press " + join(p.keys); }
    std::string operator()(const step::Hold& h) { return "hold " + h.key; }
    std::string operator()(const step::Release& r) { return "release " + r.key; }
    std::string operator()(const step::HoldMouse& h) { return "hold mouse " + button_word(h.button); }
    std::string operator()(const step::ReleaseMouse& r) { return "release mouse " + button_word(r.button); }
    std::string operator()(const step::ReleaseAll&) { return "release all"; }
    std::string operator()(const step::Wait& w) { return "wait " + std::to_string(w.ms); }
    std::string operator()(const step::Open& o) { return "open " + quoted(o.target); }
    std::string operator()(const step::Point& p) {
      return "point " + num(p.x) + " " + num(p.y) + " " + quoted(p.label);
    }
    std::string operator()(const step::Say& s) { return "say " + quoted(s.text); }
    std::string operator()(const step::Note& s) { return "note " + quoted(s.text); }
    std::string operator()(const step::Done& s) { return "done " + quoted(s.text); }
  } visitor{n, q};
  return std::visit(visitor, s);
}

// "-" for nothing, "error: ..." for a failed line, else the step described.
std::string outcome(std::string_view line, std::optional<PictureSize> picture = std::nullopt) {
  // There are three results to tell apart: no value means the line is not a command at all, a
  // value without a step is a command with a fault, and a value with a step must carry no error
  // text.
  auto parsed = parse_screen_line(line, picture);
  if (!parsed) return "-";
  if (!parsed->step) return "error: " + parsed->error;
  EXPECT_TRUE(parsed->error.empty()) << line;
  return describe(*parsed->step);
}

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// The last pixel inside is 1279,719, as coordinates start at 0.
constexpr PictureSize hd{1280, 720};

struct Case {
  std::string line;
  std::string expected;
};

// A later option wins over an earlier one: "rightclick 10 20 left" is a left click and "MIDDLE X3
// x1" clicks once. Coordinates are rounded before they are checked, so -0.4 becomes 0 and passes.
// Keys are joined only by a plus, so "press ctrl s" presses control alone. "delete" means the
// forward key, while "backspace" gives the key named delete. Quotes are taken off only when they
// enclose the whole text, so "say" keeps them if words follow.
TEST(Language, CommandLinesInTheFormsModelsWriteThem) {
  const std::vector<Case> cases = {
      {"click 100 200 \"Save\"", "click 100 200 left x1 'Save'"},
      {"click 100 200 \u201cSave\u201d", "click 100 200 left x1 'Save'"},
      {"click 100 200 \u2018Save\u2019", "click 100 200 left x1 'Save'"},
      {"- click 10 20", "click 10 20 left x1 ''"},
      {"3. click 10 20", "click 10 20 left x1 ''"},
      {"2) > * \u2022 click 10 20", "click 10 20 left x1 ''"},
      {"`click 10 20`", "click 10 20 left x1 ''"},
      {"click(100, 200, \"Save\");", "click 100 200 left x1 'Save'"},
      {"Click 10 20", "click 10 20 left x1 ''"},
      {"click 10 20 right x2 \"Menu\"", "click 10 20 right x2 'Menu'"},
      {"click 10 20: \"Menu\"", "click 10 20 left x1 'Menu'"},
      {"click 1 2 \"say \\\"hi\\\"\"", "click 1 2 left x1 'say \"hi\"'"},
      {"rightclick 10 20", "click 10 20 right x1 ''"},
      {"rightclick 10 20 left", "click 10 20 left x1 ''"},
      {"right_click 1 2 MIDDLE X3 x1", "click 1 2 middle x1 ''"},
      {"click 1.5 -0.4", "click 2 0 left x1 ''"},
      {"double 5 6 \"File\"", "double 5 6 'File'"},
      {"dblclick 5 6", "double 5 6 ''"},
      {"hover 3 4", "move 3 4"},
      {"mouse_move 5,6", "move 5 6"},
      {"drag 1 2 3 4 5", "drag 1 2 3 4"},
      {"scroll 10 20 0 -999999999", "scroll 10 20 0 -999999999"},
      {"type \"#tag\"", "type '#tag'"},
      {"type: hello there", "type 'hello there'"},
      {"write \"it\u2019s\"", "type 'it's'"},
      {"type \"a\\tb\\nc\"", "type 'a\tb\nc'"},
      {"press ctrl + shift + esc", "press control shift escape"},
      {"press ctrl s", "press control"},
      {"press ctrl++", "press control +"},
      {"press delete", "press forwarddelete"},
      {"press backspace", "press delete"},
      {"press win+d", "press cmd d"},
      {"hotkey \u2318+\u21e7+Z", "press cmd shift z"},
      {"key Enter", "press return"},
      {"hold shift", "hold shift"},
      {"hold mouse", "hold mouse left"},
      {"release Mouse right", "release mouse right"},
      {"release ALL", "release all"},
      {"release ctrl", "release control"},
      {"wait 1.5", "wait 2"},
      {"wait 0.4", "wait 0"},
      {"wait 500 ms", "wait 500"},
      {"sleep 10000", "wait 10000"},
      {"open \"https://example.com/a b\"",
       "error: open cannot open https: links, only https, http and mailto"},
      {"open \"https://example.com/a\"", "open 'https://example.com/a'"},
      {"open Notepad", "open 'Notepad'"},
      {"open \"My App.exe\"", "open 'My App.exe'"},
      {"open mailto:someone@example.org", "open 'mailto:someone@example.org'"},
      {"point 10 20 \"the button\"", "point 10 20 'the button'"},
      {"point 10 20", "point 10 20 ''"},
      {"say \"hello\" and more", "say '\"hello\" and more'"},
      {"say", "say ''"},
      {"done", "done ''"},
      {"Done \"All saved\"", "done 'All saved'"},
      {"finish: 'ok'", "done 'ok'"},
      {"note \"looked at the menu\"", "note 'looked at the menu'"},
  };
  // No picture size is given here, so only points below zero could be refused.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.line), c.expected) << c.line;
}

// The text kept beside a step has lost its list marks, backticks, call brackets and closing
// semicolon, and its curly quotes are straight. Commas between arguments stay.
TEST(Language, LineTextIsTheNormalisedCommand) {
  const std::vector<Case> cases = {
      {"  3. `click 10 20`  ", "click 10 20"},
      {"click(100, 200, \"Save\");", "click 100, 200, \"Save\""},
      {"- move(5, 6) ;", "move 5, 6"},
      {"- say \u201chi\u201d", "say \"hi\""},
      {"click 1", "click 1"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_screen_line(c.line, std::nullopt);
    // A text is kept for a faulty line too: "click 1" lacks its Y but is still a command.
    ASSERT_TRUE(parsed) << c.line;
    EXPECT_EQ(parsed->text, c.expected);
  }
}

// Models mix commands with sentences, so a verb alone does not make a command. "click" needs a
// number after it to count, and a capital on "Say", "Open" or "Type" with unquoted words after it
// reads as prose, whereas "open Notepad" is a command. "Done" alone is a reply but "done" is a
// step. "123" without a dot or bracket is no list mark, and "1e5" or "+5" is no number.
TEST(Language, ProseCommentsAndBlanksAreNoCommands) {
  for (std::string line : {"",
                           "   ",
                           "# heading",
                           "// a note",
                           "OK, thanks",
                           "Done",
                           "Done.",
                           "click the blue button",
                           "click",
                           "Click the Save button",
                           "move",
                           "Type the name in",
                           "Say hello",
                           "Open the file",
                           "Point at it",
                           "Focus 3",
                           "Focus on #5",
                           "123 click 1 2",
                           "click10 20",
                           "clicking 10 20",
                           "click 1e5 3",
                           "click +5 3"})
    EXPECT_EQ(outcome(line), "-") << line;
}

// These lines are clearly meant as commands, so they give an error that says what to correct
// instead of being passed over as prose. The line between the two is thin: "click" alone is prose,
// but "click 100" has begun its coordinates and is told that it needs X Y.
TEST(Language, EveryFaultNamesWhatIsWrong) {
  // One character over the limit of 120 for names; the length test below takes exactly 120.
  const std::string long_name = repeat("\u00e9", 121);
  // One over the limit of 2000 for typed text.
  const std::string long_text = repeat("\u00e9", 2001);
  // Some rows share a message. A control character in a name is reported as too long, and a drive
  // or a later colon, as in "a b:c", as a path, but "ftp:" and "FILE:" as links, with the scheme
  // in lower case. The literal with \x01 is split because a following b would be read as one more
  // hex digit. "wait 500ms" fails because the unit is stuck to the number, while "500 ms" is fine.
  const std::vector<Case> cases = {
      {"focus 3 4", "there is no element table here: use X Y pixels of the screen picture"},
      {"type #tag", "there is no element table here: use X Y pixels of the screen picture"},
      {"click #5", "there is no element table here: use X Y pixels of the screen picture"},
      {"click 100", "click needs X Y"},
      {"click 100 abc", "click needs X Y"},
      {"click 1000000000 5", "click needs X Y"},
      {"double 5", "double needs X Y"},
      {"move 7", "move needs X Y"},
      {"click -1 5", "point -1,5 is outside the screen picture"},
      {"click 1 2 \"" + long_name + "\"", "the name after the click is too long"},
      {"double 1 2 \"a\x01"
       "b\"",
       "the name after the click is too long"},
      {"double 1 2 3", "double takes only X Y and a name"},
      {"move 1 2 \"x\"", "move takes only X Y"},
      {"click 10 20 x4", "unknown click option x4"},
      {"click 10 20 twice", "unknown click option twice"},
      {"point 10", "point needs X Y: point X Y \"label\""},
      {"point 1 2 3 \"x\"", "point needs X Y: point X Y \"label\""},
      {"point 1 2 \"" + long_name + "\"", "the label after point is too long"},
      {"drag 1 2 3", "drag needs X1 Y1 X2 Y2"},
      {"drag 1 2 -3 4", "a drag point is outside the screen picture"},
      {"scroll 1 2 3", "scroll needs X Y DX DY"},
      {"scroll -1 0 0 120", "the scroll point is outside the screen picture"},
      {"wait 500ms", "wait needs MS"},
      {"wait", "wait needs MS"},
      {"wait -1", "wait must be 0 to 10000 ms"},
      {"wait 10001", "wait must be 0 to 10000 ms"},
      {"press", "press needs KEY[+KEY]"},
      {"press +", "unknown key in +"},
      {"press ctrl+", "unknown key in ctrl+"},
      {"press ctrl + nope", "unknown key in ctrl + nope"},
      {"press f13", "unknown key in f13"},
      {"hold", "hold needs KEY"},
      {"release", "release needs KEY"},
      {"hold mouse sideways", "unknown mouse button"},
      {"hold all", "unknown key all"},
      {"hold ctrl+a", "unknown key ctrl+a"},
      {"say \"never closes", "a quote opens and never closes"},
      {"type 'it\\'s", "a quote opens and never closes"},
      {"open \"", "a quote opens and never closes"},
      {"type \"\"", "type needs text"},
      {"type", "type needs text"},
      {"type \"" + long_text + "\"", "type text is longer than 2000 characters"},
      {"open \"\"", "open needs an app, folder or link (1 to 200 characters)"},
      {"open " + repeat("a", 201), "open needs an app, folder or link (1 to 200 characters)"},
      {"open \"a\\tb\"", "open needs an app, folder or link (1 to 200 characters)"},
      {"open C:\\Windows", "open takes a name, not a path: open \"Notepad\" or open \"Downloads\""},
      {"open c:", "open takes a name, not a path: open \"Notepad\" or open \"Downloads\""},
      {"open Documents/notes", "open takes a name, not a path: open \"Notepad\" or open \"Downloads\""},
      {"open \"my files\\old\"", "open takes a name, not a path: open \"Notepad\" or open \"Downloads\""},
      {"open \"a b:c\"", "open takes a name, not a path: open \"Notepad\" or open \"Downloads\""},
      {"open ftp://example.com", "open cannot open ftp: links, only https, http and mailto"},
      {"open FILE:thing", "open cannot open file: links, only https, http and mailto"},
      {"open \":thing\"", "open cannot open : links, only https, http and mailto"},
      {"open setup.exe", "open takes the app's name without .exe or another ending"},
      {"open Run.SH", "open takes the app's name without .exe or another ending"},
      {"open example.com", "open takes the app's name without .exe or another ending"},
  };
  // The prefix is added here, so the rows hold only the message itself.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.line), "error: " + c.expected) << c.line;
}

// The edges are exclusive: with 1280 by 720, x may be 1279 but not 1280, and y 719 but not 720.
// Both ends of a drag are checked, but for a scroll only the point and not the amounts. Without a
// picture there is no upper limit, and 5000 passes.
TEST(Language, PointsAreCheckedAgainstThePictureWhenItIsKnown) {
  const std::vector<std::tuple<std::string, std::optional<PictureSize>, std::string>> cases = {
      {"click 1279 719", hd, "click 1279 719 left x1 ''"},
      {"click 1280 10", hd, "error: point 1280,10 is outside the screen picture"},
      {"move 5 720", hd, "error: point 5,720 is outside the screen picture"},
      {"point 10 720 \"x\"", hd, "error: point 10,720 is outside the screen picture"},
      {"drag 0 0 1280 5", hd, "error: a drag point is outside the screen picture"},
      {"scroll 1280 0 0 120", hd, "error: the scroll point is outside the screen picture"},
      {"scroll 1279 719 0 -120", hd, "scroll 1279 719 0 -120"},
      {"click 5000 5000", std::nullopt, "click 5000 5000 left x1 ''"},
  };
  for (const auto& [line, picture, expected] : cases) EXPECT_EQ(outcome(line, picture), expected) << line;
}

// The longest lengths that still pass, in a letter of two bytes: 120 characters are 240 bytes, so
// a limit counted in bytes would refuse the name. The same goes for 2000 in typed text and 200 in
// an open target.
TEST(Language, LengthsAreCountedInCharacters) {
  const std::string name = repeat("\u00e9", 120);
  EXPECT_EQ(outcome("click 1 2 \"" + name + "\""), "click 1 2 left x1 '" + name + "'");
  EXPECT_EQ(outcome("point 1 2 \"" + name + "\""), "point 1 2 '" + name + "'");
  const std::string text = repeat("\u00e9", 2000);
  EXPECT_EQ(outcome("type \"" + text + "\""), "type '" + text + "'");
  const std::string target = repeat("\u00e9", 200);
  EXPECT_EQ(outcome("open " + target), "open '" + target + "'");
}

TEST(Language, NumbersRoundHalvesAwayFromZero) {
  // An empty optional means the word is not a number. The size limit is on the number as written:
  // 999999999.6 is accepted and rounds up to 1000000000, yet 1000000000 itself is refused. A point
  // needs digits on both sides, and only ASCII digits count, so the Arabic three is refused.
  const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases = {
      {"12", 12},
      {"-3", -3},
      {"1.5", 2},
      {"-1.5", -2},
      {"0.4", 0},
      {"-0.49", 0},
      {"0007", 7},
      {"999999999.6", 1000000000},
      {"-999999999", -999999999},
      {"1000000000", {}},
      {"+1", {}},
      {"1.", {}},
      {".5", {}},
      {"1e3", {}},
      {"-", {}},
      {"", {}},
      {"1.2.3", {}},
      {"\u0663", {}},
  };
  for (const auto& [word, value] : cases) EXPECT_EQ(read_number(word), value) << word;
  // Too few words give nothing at all, not a shorter list.
  EXPECT_FALSE(read_numbers({"1"}, 2));
  // Words beyond the count are not looked at, so junk there does no harm; that is why "drag 1 2 3
  // 4 5" still works.
  EXPECT_EQ(read_numbers({"1", "2", "junk"}, 2), (std::vector<std::int32_t>{1, 2}));
}

TEST(Language, KeyNames) {
  // Several spellings lead to one name, whatever the case and with outer spaces ignored. A
  // combination such as "ctrl+a" is not a single key and gives nothing; normalize_keys takes
  // those.
  const std::vector<std::pair<std::string, std::optional<std::string>>> words = {
      {"Ctrl", "control"},
      {"DELETE", "forwarddelete"},
      {"backspace", "delete"},
      {"\u2318", "cmd"},
      {"A", "a"},
      {" esc ", "escape"},
      {"grave", "`"},
      {"`", "`"},
      {"RightAlt", "rightoption"},
      {"f12", "f12"},
      {"f13", {}},
      {"", {}},
      {"ctrl+a", {}},
      {"enter", "return"},
      {"super", "cmd"},
  };
  for (const auto& [word, key] : words) EXPECT_EQ(key_name(word), key) << word;

  using Keys = std::optional<std::vector<std::string>>;
  // The plus is both the separator and a key. At the end of "ctrl++" the second one is the key,
  // and "plus" names it without doubt. A missing key on either side makes the whole text fail, as
  // in "ctrl+", "+a" and "a++b", rather than giving the keys that could be read. A no-break space
  // counts as a space.
  const std::vector<std::pair<std::string, Keys>> combos = {
      {"ctrl + shift + esc", Keys{{"control", "shift", "escape"}}},
      {"ctrl++", Keys{{"control", "+"}}},
      {"plus", Keys{{"+"}}},
      {"shift\t+\u00a0tab", Keys{{"shift", "tab"}}},
      {"+", {}},
      {"++", {}},
      {"ctrl+", {}},
      {"+a", {}},
      {"a++b", {}},
      {"", {}},
      {"  ", {}},
  };
  for (const auto& [text, keys] : combos) EXPECT_EQ(normalize_keys(text), keys) << text;

  EXPECT_EQ(mouse_button_word("MIDDLE"), MouseButton::middle);
  EXPECT_FALSE(mouse_button_word("centre"));
}

// quote_line_text and unquote_text must undo each other for any text, or a text would change a
// little each time it is written out and read again.
TEST(Language, QuotedTextReadsBackAsItWasWritten) {
  for (std::string text :
       {std::string("plain"), std::string(""), std::string("\""), std::string("'"),
        std::string("back\\slash"), std::string("ends in \\"), std::string("\\\"\\n"),
        std::string("say \"hi\" to 'them'"), std::string("tab\there"), std::string("line\nfeed\n"),
        std::string("cr\r\nlf"), std::string("  padded  "), std::string("\u00e9t\u00e9 \u2603")}) {
    // The texts are picked to upset the quoting: quotes of both kinds, a backslash at the end, one
    // already before a quote or an n, and outer spaces that must not be trimmed.
    std::string quoted = quote_line_text(text);
    EXPECT_TRUE(is_quoted(quoted)) << quoted;
    EXPECT_FALSE(quote_never_closes(quoted)) << quoted;
    EXPECT_EQ(unquote_text(quoted), text) << quoted;
    // The same text carried whole through a command line of a block.
    auto parsed = parse_screen_lines("say " + quoted, std::nullopt);
    // Exactly one line must come back: a line feed left unescaped in the quoted text would split
    // the command in two.
    ASSERT_EQ(parsed.size(), 1u) << quoted;
    ASSERT_TRUE(parsed[0].step) << parsed[0].error;
    EXPECT_EQ(std::get<step::Say>(*parsed[0].step).text, text);
  }
  // Fixes the written form itself, which a round trip alone would not: backslash, double quote,
  // line feed and tab each become a two-character escape.
  EXPECT_EQ(quote_line_text("a\\b\"c\nd\te"), "\"a\\\\b\\\"c\\nd\\te\"");
}

TEST(Language, QuotesAndNames) {
  // Text is changed only if the same quote stands at both ends. A lone quote, a mixed pair and an
  // escape outside quotes stay as they are. An unknown escape such as \q keeps its backslash, and
  // in "ends\" the last quote is taken as the closing one, so the backslash before it stays.
  const std::vector<std::pair<std::string, std::string>> unquoted = {
      {"\"", "\""},           {"\"abc", "\"abc"},       {"'it\\'s'", "it's"},
      {"\"a\\qb\"", "a\\qb"}, {"\"ends\\\"", "ends\\"}, {"\"\"", ""},
      {"  \"x\"  ", "x"},     {"\"mixed'", "\"mixed'"}, {"not \\n quoted", "not \\n quoted"},
  };
  for (const auto& [in, out] : unquoted) EXPECT_EQ(unquote_text(in), out) << in;

  // Here an escaped quote does not close: 'a\' stays open, although unquote_text takes the last
  // quote of such a text as its end. A quote at the end only, as in abc", opens nothing.
  const std::vector<std::pair<std::string, bool>> never_closes = {
      {"\"abc", true}, {"\"", true},       {"'a\\'", true}, {"abc\"", false},
      {"'a'", false},  {"\"a\" b", false}, {"", false},     {"  'x", true},
  };
  for (const auto& [in, open] : never_closes) EXPECT_EQ(quote_never_closes(in), open) << in;

  using Split = std::pair<std::string, std::optional<std::string>>;
  // The first part is what stands before the name, without outer spaces and colons. Without a name
  // at the end the text comes back whole with an empty optional, which differs from a name that is
  // empty.
  const std::vector<std::pair<std::string, Split>> splits = {
      {"10 20 \"Save\"", {"10 20", "Save"}},
      {" 10 20:: \"Save\" ", {"10 20", "Save"}},
      {"10 20", {"10 20", std::nullopt}},
      {"\"", {"\"", std::nullopt}},
      {"10 20 Save\"", {"10 20 Save\"", std::nullopt}},
      {"10 20 \"a \\\"b\\\"\"", {"10 20", "a \"b\""}},
      {"1 2 'x'", {"1 2", "x"}},
  };
  for (const auto& [in, out] : splits) EXPECT_EQ(split_quoted_name(in), out) << in;

  EXPECT_TRUE(name_ok(repeat("\u00e9", 120)));
  // U+0085 is a control character beyond ASCII, so a check for bytes below 0x20 alone would miss
  // it.
  EXPECT_FALSE(name_ok("a\u0085b"));
}

TEST(Language, BlocksPassOverFencesAndReadCrlfLikeLf) {
  // A line that is no command leaves no entry, so the lists below also show what was passed over.
  auto texts = [](std::string_view block, std::optional<PictureSize> picture = std::nullopt) {
    std::vector<std::string> out;
    for (const auto& p : parse_screen_lines(block, picture))
      out.push_back(p.step ? describe(*p.step) : "error: " + p.error);
    return out;
  };
  // A word straight after the backticks is the name of the block's language and is dropped with
  // the fence.
  EXPECT_EQ(texts("```\n```text\n```json\nclick 10 20\n```"),
            std::vector<std::string>{"click 10 20 left x1 ''"});
  // A command on the fence line itself is still read. "Move" after the backticks is no command and
  // gives nothing, but "done" is one.
  EXPECT_EQ(texts("```click 10 20```\n```Move\n```done\n``` say \"hi\""),
            (std::vector<std::string>{"click 10 20 left x1 ''", "done ''", "say 'hi'"}));
  // A carriage return left on the line would end up in the last word, as in "2\r", which is not a
  // number.
  EXPECT_EQ(texts("click 1 2\r\nclick 5\r\n\r\nOK then\r\nmove 3 4\r\n"),
            texts("click 1 2\nclick 5\n\nOK then\nmove 3 4\n"));
  // A faulty line keeps its place among the steps and does not stop the lines after it.
  EXPECT_EQ(texts("click 1 2\r\nclick 5\r\nmove 3 4"),
            (std::vector<std::string>{"click 1 2 left x1 ''", "error: click needs X Y", "move 3 4"}));
  EXPECT_EQ(texts("click 1279 10\nclick 1280 10", hd),
            (std::vector<std::string>{"click 1279 10 left x1 ''",
                                      "error: point 1280,10 is outside the screen picture"}));
  EXPECT_TRUE(parse_screen_lines("", std::nullopt).empty());
  EXPECT_TRUE(parse_screen_lines("\n\n", std::nullopt).empty());
}

// Only the first command of the block counts, and prose before it is passed over. If it is "done"
// the result is its text, trimmed and possibly empty; otherwise there is no value. A faulty
// command counts as well, so "click 1" before "done" means the block does not begin with done.
TEST(Language, OneStepReadsABlockThatBeginsWithDone) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"done \"All set\"\nclick 1 2", "All set"},
      {"Thinking it over.\ndone \"  saved  \"", "saved"},
      {"done", ""},
      {"click 1 2\ndone", std::nullopt},
      {"click 1\ndone", std::nullopt},
      {"say \"done\"", std::nullopt},
      {"Done", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [block, text] : cases) EXPECT_EQ(parse_one_step(block), text) << block;
}

// Random bytes and random mixes of verbs, quotes and numbers: every line gives nothing, a step within
// the language's bounds, or an error, and the gate judges every step.
TEST(Language, RandomLinesNeverBreakTheParser) {
  // The seed is fixed and the standard fixes what mt19937 gives, so a failing round comes back on
  // the next run. The numbers are used with % because the library distributions may differ between
  // implementations.
  std::mt19937 random(20261228);
  // Near misses matter more than valid words here: numbers on both sides of a limit, quotes and
  // fences left open, a byte that is not UTF-8 and a character cut off after two of its three
  // bytes.
  const std::vector<std::string> pieces = {
      "click",   "Click", "double", "move",      "drag",       "scroll", "type",     "press",     "hold",
      "release", "wait",  "open",   "point",     "say",        "done",   "note",     "focus",     "mouse",
      "all",     "x2",    "right",  "ctrl",      "+",          "++",     " ",        "  ",        ",",
      ":",       "\"",    "'",      "\\",        "\\\"",       "`",      "```",      "#",         "//",
      "-",       "3.",    "(",      ")",         ";",          "\n",     "\r\n",     "\t",        "\v",
      "0",       "-1",    "1.5",    "999999999", "1000000000", "1280",   "720",      "https://a", "ftp:",
      "C:",      ".exe",  "\u201c", "\u2019",    "\u00e9",     "\xff",   "\xe2\x80", "\x01"};
  // Typing is judged against a plain window: no X server is asked on every round.
  const GateContext context{"send the reply", true, std::make_shared<const DesktopApps>(),
                            [] { return std::optional(std::vector<std::string>{"gedit"}); }};
  for (int round = 0; round < 20000; ++round) {
    std::string block;
    // Even rounds take up to 39 raw bytes, which seldom form a verb; odd rounds take up to 11
    // pieces, which often do and so get further into the parser.
    if (round % 2 == 0) {
      for (int i = random() % 40; i > 0; --i) block += static_cast<char>(random() % 256);
    } else {
      for (int i = random() % 12; i > 0; --i) block += pieces[random() % pieces.size()];
    }
    // Every third round has a picture, which falls on even and odd rounds alike, so both kinds of
    // block are tried with and without one.
    auto picture = round % 3 == 0 ? std::optional<PictureSize>(hd) : std::nullopt;
    for (const auto& parsed : parse_screen_lines(block, picture)) {
      // The two sides must differ: a step comes with no error text, and a missing step always has
      // one.
      ASSERT_NE(parsed.step.has_value(), !parsed.error.empty()) << block;
      if (!parsed.step) continue;
      const auto& s = *parsed.step;
      if (const auto* c = std::get_if<step::Click>(&s)) {
        ASSERT_TRUE(c->count >= 1 && c->count <= 3);
        ASSERT_TRUE(c->x >= 0 && c->y >= 0);
        // The upper bounds hold only when the picture is known; without it the parser has nothing
        // to compare with.
        ASSERT_TRUE(!picture || (c->x < 1280 && c->y < 720));
      }
      if (const auto* w = std::get_if<step::Wait>(&s)) {
        ASSERT_LE(w->ms, 10000u);
      }
      if (const auto* t = std::get_if<step::Type>(&s)) {
        // Counted in characters, as the parser does: 2000 characters may be far more bytes.
        ASSERT_TRUE(!t->text.empty() && char_count(t->text) <= 2000);
      }
      if (const auto* p = std::get_if<step::Press>(&s)) {
        ASSERT_FALSE(p->keys.empty());
      }
      if (const auto* o = std::get_if<step::Open>(&s)) {
        // check_open_target gives a fault if there is one, so a target that became a step must
        // give nothing when it is checked again.
        ASSERT_FALSE(check_open_target(o->target)) << o->target;
      }
      // The verdict is not looked at: what counts is that the gate comes back from any step the
      // parser can make.
      gate_step(s, context);
    }
    // Holds for the whole random block, with its line ends and broken UTF-8, so quoting has to
    // carry bytes it cannot decode unchanged.
    ASSERT_EQ(unquote_text(quote_line_text(block)), block);
  }
}

}  // namespace
