/*
 * Turns lines of a small command language into typed steps, and holds the rules for its quotes,
 * key names, numbers and open targets. parse_screen_lines cuts a text into lines, and
 * parse_screen_line strips list marks, rewrites the call form, resolves the verb and passes the
 * arguments to the rules for that verb. Those rules answer with a step, an error text, or nothing
 * when the line reads as prose, and prose is dropped. Nothing changeable is shared between calls:
 * the patterns are built on first use and the tables are constant.
 */
#include "screen/language.h"

#include <re2/re2.h>

#include <algorithm>
#include <iterator>

#include "util/text.h"

namespace corvella::screen {

namespace {

// RE2's \s leaves out the vertical tab, so the ASCII white space is written out.
#define ASCII_SPACE "[\\t\\n\\v\\f\\r ]"

// Bullets, numbered-list marks and backticks at the start of a line, in any mix.
const RE2& list_marks() {
  // A number mark needs white space after it, so "1. click 5 6" loses its mark while "3.5" stays
  // whole. The pattern can match an empty text, so consuming it leaves an unmarked line unchanged.
  static const RE2 pattern("^" ASCII_SPACE "*(?:[-*•>]+" ASCII_SPACE "*|\\d+[.)]" ASCII_SPACE
                           "+|`+" ASCII_SPACE "*)*");
  return pattern;
}

// name(arguments), with an optional final ";".
const RE2& call_form() {
  // The inner group is greedy and runs to the last ")", so a bracket inside a quoted argument does
  // not end the call early.
  static const RE2 pattern("^([A-Za-z_]+)\\((.*)\\)" ASCII_SPACE "*;?$");
  return pattern;
}

const RE2& word_form() {
  // The word boundary refuses a name that runs into a digit: "click2 3" is no command, while "say:
  // hello" is.
  static const RE2 pattern("^([A-Za-z_]+)\\b(.*)$");
  return pattern;
}

#undef ASCII_SPACE

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_quote(char c) { return c == '"' || c == '\''; }
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Unicode lower case for any bytes: a line may come from a typed command or a model's broken stream.
std::string lower_any(std::string_view text) {
  return is_valid_utf8(text) ? lower_text(text) : lower_text(lossy_utf8(text));
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (is_control(next_char(text, i))) return true;
  return false;
}

bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// Whether the line ends as a call does, with ")" and perhaps ";", so that the call pattern can match.
bool may_be_call(std::string_view line) {
  // Removes the same ending that call_form allows, so that the pattern is tried only on lines that
  // could match it.
  if (line.ends_with(';')) line.remove_suffix(1);
  while (!line.empty() && is_ascii_space(line.back())) line.remove_suffix(1);
  return line.ends_with(')');
}

std::string_view view_of(re2::StringPiece piece) { return {piece.data(), piece.size()}; }

// The words of a text: the pieces between runs of ASCII white space and commas.
std::vector<std::string_view> words_of(std::string_view text) {
  // Commas count as white space, so "100,200" and "100, 200" both give two words. The words look
  // into `text`, which must outlive them.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (is_ascii_space(text[i]) || text[i] == ',')) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_ascii_space(text[i]) && text[i] != ',') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Optional minus, digits, optional fraction: no plus, no exponent, no bare point.
bool is_number_word(std::string_view w) {
  // "-5" and "3.25" pass; "+5", ".5", "5." and "1e3" do not.
  std::size_t i = w.starts_with('-') ? 1 : 0;
  std::size_t digits = i;
  while (i < w.size() && is_digit(w[i])) ++i;
  if (i == digits) return false;
  if (i == w.size()) return true;
  if (w[i] != '.') return false;
  std::size_t fraction = ++i;
  while (i < w.size() && is_digit(w[i])) ++i;
  return i > fraction && i == w.size();
}

// Typographic single and double quotes as straight ones; the low-9 and reversed forms stay.
std::string straighten_quotes(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    // The quotes handled here share their first two UTF-8 bytes, so the third decides: U+2018 and
    // U+2019 become a straight single quote, and U+201C, U+201D and U+201E a straight double one.
    // The length test keeps a sequence cut off at the end from being read past.
    if (line[i] == '\xE2' && i + 2 < line.size() && line[i + 1] == '\x80') {
      unsigned char last = static_cast<unsigned char>(line[i + 2]);
      if (last == 0x98 || last == 0x99) {
        out += '\'';
        i += 2;
        continue;
      }
      if (last == 0x9C || last == 0x9D || last == 0x9E) {
        out += '"';
        i += 2;
        continue;
      }
    }
    out += line[i];
  }
  return out;
}

// The names that key_name can return, and so the ones a step carries. Any other spelling has to
// lead to one of these through key_aliases.
constexpr std::string_view key_names[] = {
    "a",          "b",           "c",           "d",        "e",          "f",
    "g",          "h",           "i",           "j",        "k",          "l",
    "m",          "n",           "o",           "p",        "q",          "r",
    "s",          "t",           "u",           "v",        "w",          "x",
    "y",          "z",           "0",           "1",        "2",          "3",
    "4",          "5",           "6",           "7",        "8",          "9",
    "=",          "+",           "-",           "]",        "[",          "'",
    ";",          "\\",          ",",           "/",        ".",          "`",
    "return",     "tab",         "space",       "delete",   "escape",     "forwarddelete",
    "home",       "end",         "pageup",      "pagedown", "left",       "right",
    "down",       "up",          "capslock",    "f1",       "f2",         "f3",
    "f4",         "f5",          "f6",          "f7",       "f8",         "f9",
    "f10",        "f11",         "f12",         "volumeup", "volumedown", "mute",
    "cmd",        "shift",       "option",      "control",  "fn",         "rightcmd",
    "rightshift", "rightoption", "rightcontrol"};

// Words in both tables must be in lower case, because they are compared with lower-cased input.
struct Alias {
  std::string_view word;
  std::string_view key;
};
// key_name looks a word up here once and then requires the result to be in key_names, so an alias
// cannot point to another alias.
constexpr Alias key_aliases[] = {
    {"command", "cmd"},
    {"meta", "cmd"},
    {"super", "cmd"},
    {"win", "cmd"},
    {"windows", "cmd"},
    {"⌘", "cmd"},
    {"rightwin", "rightcmd"},
    {"rightalt", "rightoption"},
    {"rightctrl", "rightcontrol"},
    {"alt", "option"},
    {"opt", "option"},
    {"⌥", "option"},
    {"ctrl", "control"},
    {"ctl", "control"},
    {"⌃", "control"},
    {"⇧", "shift"},
    {"enter", "return"},
    {"ret", "return"},
    {"↩", "return"},
    {"esc", "escape"},
    {"backspace", "delete"},
    {"bksp", "delete"},
    {"del", "forwarddelete"},
    {"pgup", "pageup"},
    {"page_up", "pageup"},
    {"pgdn", "pagedown"},
    {"page_down", "pagedown"},
    {"arrowleft", "left"},
    {"arrowright", "right"},
    {"arrowup", "up"},
    {"arrowdown", "down"},
    {"spacebar", "space"},
    {"minus", "-"},
    {"equal", "="},
    {"equals", "="},
    {"comma", ","},
    {"period", "."},
    {"slash", "/"},
    {"backslash", "\\"},
    {"semicolon", ";"},
    {"quote", "'"},
    {"backtick", "`"},
    {"grave", "`"},
    {"plus", "+"},
};

// The right-click words map to plain "click"; pointed finds the right button again from the word
// as it was written.
constexpr Alias verb_aliases[] = {
    {"key", "press"},         {"keypress", "press"},     {"hotkey", "press"},        {"hover", "move"},
    {"mouse_move", "move"},   {"sleep", "wait"},         {"write", "type"},          {"finish", "done"},
    {"dblclick", "double"},   {"doubleclick", "double"}, {"double_click", "double"}, {"rightclick", "click"},
    {"right_click", "click"},
};

// by_verb treats a verb that none of its branches names as "wait", so a verb added here needs a
// branch there. "focus" does not reach by_verb: parse_screen_line answers it first.
constexpr std::string_view verbs[] = {"say",   "move",   "drag",   "type",   "hold",  "wait",
                                      "open",  "note",   "done",   "click",  "press", "point",
                                      "focus", "double", "scroll", "release"};

bool is_key_name(std::string_view name) { return std::ranges::find(key_names, name) != std::end(key_names); }

bool is_verb(std::string_view word) { return std::ranges::find(verbs, word) != std::end(verbs); }

bool inside(std::int32_t x, std::int32_t y, const std::optional<PictureSize>& picture) {
  if (x < 0 || y < 0) return false;
  // Width and height are themselves outside: at width 1920 the last valid x is 1919. Without a
  // picture only negative points are refused. The casts come after the negative test, so they keep
  // the value.
  return !picture ||
         (static_cast<std::uint32_t>(x) < picture->width && static_cast<std::uint32_t>(y) < picture->height);
}

std::string outside_text(std::int32_t x, std::int32_t y) {
  return "point " + std::to_string(x) + "," + std::to_string(y) + " is outside the screen picture";
}

constexpr std::string_view element_table_text =
    "there is no element table here: use X Y pixels of the screen picture";
constexpr std::size_t longest_type = 2000;
constexpr std::uint32_t longest_wait = 10000;
constexpr std::size_t longest_target = 200;

// What the verb's rules make of a line: a step, an error, or nothing (prose).
struct Outcome {
  // made, wrong and none below each fill one of the three fields, so a caller sees a step, an
  // error or prose and no mixture of them.
  std::optional<ScreenStep> step;
  std::string error;
  bool nothing = false;
};
Outcome made(ScreenStep s) { return {std::move(s), {}, false}; }
Outcome wrong(std::string error) { return {std::nullopt, std::move(error), false}; }
Outcome none() { return {std::nullopt, {}, true}; }

Outcome pointed(std::string_view verb, std::string_view verb_word, std::string_view args, bool capitalised,
                const std::optional<PictureSize>& picture) {
  if (verb == "move") {
    auto words = words_of(args);
    auto xy = read_numbers(words, 2);
    // The first word decides between prose and a faulty command: "move on to the next step" is
    // dropped, while "move 10" is an error.
    if (!xy) return words.empty() || !is_number_word(words[0]) ? none() : wrong("move needs X Y");
    if (!inside((*xy)[0], (*xy)[1], picture)) return wrong(outside_text((*xy)[0], (*xy)[1]));
    if (words.size() >= 3) return wrong("move takes only X Y");
    return made(step::Move{(*xy)[0], (*xy)[1]});
  }
  // The quoted name is cut off before the words are split, so that words inside it are not read as
  // numbers or click options.
  auto [head, name] = split_quoted_name(args);
  auto words = words_of(head);
  if (verb == "point") {
    // Here exactly two numbers are required, and the capital letter decides: "Point 3 is done" is
    // dropped as prose, "point 3 is done" is an error.
    auto xy = words.size() == 2 ? read_numbers(words, 2) : std::nullopt;
    if (!xy) return capitalised ? none() : wrong("point needs X Y: point X Y \"label\"");
    if (!inside((*xy)[0], (*xy)[1], picture)) return wrong(outside_text((*xy)[0], (*xy)[1]));
    std::string label = name.value_or("");
    if (!name_ok(label)) return wrong("the label after point is too long");
    return made(step::Point{(*xy)[0], (*xy)[1], std::move(label)});
  }
  // click and double
  auto xy = read_numbers(words, 2);
  if (!xy)
    return words.empty() || !is_number_word(words[0]) ? none() : wrong(std::string(verb) + " needs X Y");
  if (!inside((*xy)[0], (*xy)[1], picture)) return wrong(outside_text((*xy)[0], (*xy)[1]));
  std::string label = name.value_or("");
  if (!name_ok(label)) return wrong("the name after the click is too long");
  if (verb == "double") {
    if (words.size() >= 3) return wrong("double takes only X Y and a name");
    return made(step::Double{(*xy)[0], (*xy)[1], std::move(label)});
  }
  step::Click click{(*xy)[0], (*xy)[1], MouseButton::left, 1, std::move(label)};
  // `verb` already says "click" for "right_click", so the word as written is asked. This is only
  // the starting value: a button named among the options replaces it.
  if (lower_any(verb_word).starts_with("right")) click.button = MouseButton::right;
  for (std::size_t i = 2; i < words.size(); ++i) {
    std::string_view option = words[i];
    // Options may come in any order, and a later one overrides an earlier one of its kind: "click
    // 10 20 right x2" is two clicks with the right button.
    if (auto button = mouse_button_word(option))
      click.button = *button;
    else if (option.size() == 2 && (option[0] == 'x' || option[0] == 'X') && option[1] >= '1' &&
             option[1] <= '3')
      click.count = static_cast<std::uint8_t>(option[1] - '0');
    else
      return wrong("unknown click option " + std::string(option));
  }
  return made(std::move(click));
}

Outcome keyed(std::string_view verb, std::string_view args) {
  auto words = words_of(args);
  if (verb == "press") {
    if (words.empty()) return wrong("press needs KEY[+KEY]");
    // With a "+" anywhere, all the arguments are used, so that "press ctrl + s" keeps its second
    // key. Without one, only the first word counts: "press enter now" presses return.
    std::string_view keys_text = args.find('+') != std::string_view::npos ? args : words[0];
    auto keys = normalize_keys(keys_text);
    if (!keys) return wrong("unknown key in " + std::string(args));
    return made(step::Press{std::move(*keys)});
  }
  bool hold = verb == "hold";
  if (words.empty()) return wrong(std::string(verb) + " needs KEY");
  if (lower_any(words[0]) == "mouse") {
    MouseButton button = MouseButton::left;
    // The button may be left out, which means left; a second word that names no button is an
    // error.
    if (words.size() > 1) {
      auto named = mouse_button_word(words[1]);
      if (!named) return wrong("unknown mouse button");
      button = *named;
    }
    return hold ? made(step::HoldMouse{button}) : made(step::ReleaseMouse{button});
  }
  // "all" belongs to release alone. After "hold" it falls through to key_name, which does not know
  // it, and gives an error.
  if (!hold && lower_any(words[0]) == "all") return made(step::ReleaseAll{});
  auto key = key_name(words[0]);
  if (!key) return wrong("unknown key " + std::string(words[0]));
  return hold ? made(step::Hold{std::move(*key)}) : made(step::Release{std::move(*key)});
}

Outcome texted(std::string_view verb, std::string_view args, bool capitalised) {
  if (args.starts_with(':')) args = trim_white_space(args.substr(1));
  // A capital letter without quotes reads as a sentence: "Open the menu first" is dropped, while
  // Open "Notepad" is a command.
  if (capitalised && !is_quoted(args)) return none();
  // Tested before unquote_text, which would return an unclosed text with its opening quote still
  // in it.
  if (quote_never_closes(args)) return wrong("a quote opens and never closes");
  std::string text = unquote_text(args);
  if (verb == "say") return made(step::Say{std::move(text)});
  if (verb == "note") return made(step::Note{std::move(text)});
  if (verb == "done") return made(step::Done{std::move(text)});
  if (verb == "type") {
    // say, note and done accept an empty text; type does not. The length below is measured after
    // unescaping, so an escaped line break counts as one character.
    if (text.empty()) return wrong("type needs text");
    if (char_count(text) > longest_type)
      return wrong("type text is longer than " + std::to_string(longest_type) + " characters");
    return made(step::Type{std::move(text)});
  }
  if (auto error = check_open_target(text)) return wrong(std::move(*error));
  return made(step::Open{std::string(trim_white_space(text))});
}

Outcome by_verb(std::string_view verb, std::string_view verb_word, std::string_view args, bool capitalised,
                const std::optional<PictureSize>& picture) {
  if (verb == "click" || verb == "double" || verb == "move" || verb == "point")
    return pointed(verb, verb_word, args, capitalised, picture);
  if (verb == "press" || verb == "hold" || verb == "release") return keyed(verb, args);
  if (verb == "say" || verb == "type" || verb == "note" || verb == "done" || verb == "open")
    return texted(verb, args, capitalised);
  // The verbs from here on have no prose rule: missing numbers are an error whether the verb is
  // capitalised or not.
  auto words = words_of(args);
  if (verb == "drag") {
    auto n = read_numbers(words, 4);
    if (!n) return wrong("drag needs X1 Y1 X2 Y2");
    if (!inside((*n)[0], (*n)[1], picture) || !inside((*n)[2], (*n)[3], picture))
      return wrong("a drag point is outside the screen picture");
    return made(step::Drag{(*n)[0], (*n)[1], (*n)[2], (*n)[3]});
  }
  if (verb == "scroll") {
    auto n = read_numbers(words, 4);
    if (!n) return wrong("scroll needs X Y DX DY");
    if (!inside((*n)[0], (*n)[1], picture)) return wrong("the scroll point is outside the screen picture");
    return made(step::Scroll{(*n)[0], (*n)[1], (*n)[2], (*n)[3]});
  }
  // wait
  auto n = read_numbers(words, 1);
  // The bounds are inclusive: 0 and 10000 are accepted.
  if (!n) return wrong("wait needs MS");
  if ((*n)[0] < 0 || static_cast<std::uint32_t>((*n)[0]) > longest_wait)
    return wrong("wait must be 0 to " + std::to_string(longest_wait) + " ms");
  return made(step::Wait{static_cast<std::uint32_t>((*n)[0])});
}

}  // namespace

// Gives nothing for blank lines, comments and prose; otherwise a ParsedLine with a step or an
// error. Traced on - `click(100, 200);` the list mark and backticks go, the call form turns the
// rest into "click 100, 200", and the arguments become the point 100,200.
std::optional<ParsedLine> parse_screen_line(std::string_view raw, std::optional<PictureSize> picture) {
  // `line` looks into this copy, so it has to live until `text` has been filled.
  std::string straight = straighten_quotes(raw);
  std::string_view line = trim_white_space(straight);
  // Most lines begin with their verb; only the others can carry marks.
  if (!line.empty() && !is_word_start(line.front())) {
    re2::StringPiece rest(line);
    RE2::Consume(&rest, list_marks());
    line = view_of(rest);
  }
  while (line.ends_with('`')) line.remove_suffix(1);
  line = trim_white_space(line);

  re2::StringPiece name, inner;
  std::string text;
  if (may_be_call(line) && RE2::FullMatch(line, call_form(), &name, &inner))
    text.append(view_of(name)).append(" ").append(view_of(inner));
  else
    text = line;
  if (text.empty() || text.starts_with('#') || text.starts_with("//")) return std::nullopt;

  re2::StringPiece verb_word, tail;
  if (!RE2::FullMatch(text, word_form(), &verb_word, &tail)) return std::nullopt;
  // The loop over the aliases does not stop at a hit, so no verb on the right side of that table
  // may also stand on the left, or it could be replaced a second time.
  std::string verb = lower_any(view_of(verb_word));
  for (const auto& alias : verb_aliases)
    if (verb == alias.word) verb = alias.key;
  if (!is_verb(verb)) return std::nullopt;
  // word_form needs at least one letter or underscore, so the first character exists.
  bool capitalised = verb_word[0] >= 'A' && verb_word[0] <= 'Z';
  std::string_view args = trim_white_space(view_of(tail));

  // An argument such as "#12" refers to an element by number, which this language cannot resolve.
  // It gets a text asking for pixels, or is dropped as prose when capitalised.
  Outcome outcome = args.starts_with('#') || verb == "focus"
                        ? (capitalised ? none() : wrong(std::string(element_table_text)))
                        : by_verb(verb, view_of(verb_word), args, capitalised, picture);
  if (outcome.nothing) return std::nullopt;
  // `text` is moved out last: the verb word and the arguments look into it, and the rules have
  // finished with them by now.
  return ParsedLine{std::move(text), std::move(outcome.step), std::move(outcome.error)};
}

std::vector<ParsedLine> parse_screen_lines(std::string_view text, std::optional<PictureSize> picture) {
  std::vector<ParsedLine> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string_view piece =
        text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Steps past the line break, or to the end when the last line has none, which ends the loop.
    at = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = trim_white_space(piece);
    if (line.starts_with("```")) {
      while (line.starts_with('`')) line.remove_prefix(1);
      line = trim_white_space(line);
      if (line.empty()) continue;
      bool one_word = std::all_of(line.begin(), line.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '_';
      });
      // "```python" is skipped, but "```done" is kept and parsed because done is a verb. A fence
      // line with more than one word goes to the parser without its backticks.
      if (one_word && !is_verb(lower_any(line))) continue;  // a fence's language tag
    }
    if (auto parsed = parse_screen_line(line, picture)) out.push_back(std::move(*parsed));
  }
  return out;
}

// Only the first line that parses as a command is considered; prose before it has already been
// dropped. The result is the text of a done step, and nothing when that first command is an error
// or another verb.
std::optional<std::string> parse_one_step(std::string_view lines) {
  auto parsed = parse_screen_lines(lines, std::nullopt);
  if (parsed.empty() || !parsed[0].step) return std::nullopt;
  const auto* done = std::get_if<step::Done>(&*parsed[0].step);
  if (!done) return std::nullopt;
  return std::string(trim_white_space(done->text));
}

// The result is the error text, so nothing means that the target may be opened.
std::optional<std::string> check_open_target(std::string_view raw) {
  std::string_view target = trim_white_space(raw);
  if (target.empty() || char_count(target) > longest_target || has_control(target))
    return "open needs an app, folder or link (1 to " + std::to_string(longest_target) + " characters)";
  const std::string path_text = "open takes a name, not a path: open \"Notepad\" or open \"Downloads\"";
  auto scheme_text = [](std::string_view scheme) {
    return "open cannot open " + std::string(scheme) + ": links, only https, http and mailto";
  };
  std::string lower = lower_any(target);
  // A colon makes the part before it a scheme, and the checks on it below settle every such
  // target; the slash and ending tests further down see targets without a colon.
  if (auto colon = lower.find(':'); colon != std::string::npos) {
    std::string_view scheme = std::string_view(lower).substr(0, colon);
    if (scheme.empty()) return scheme_text(scheme);
    // One character before the colon is a drive letter, as in "C:\Games", so the text about paths
    // fits better than the one about links.
    if (char_count(scheme) == 1) return path_text;
    bool plain = std::all_of(scheme.begin(), scheme.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || is_digit(c) || c == '+' || c == '-' || c == '.';
    });
    if (!plain) return path_text;
    if (scheme == "http" || scheme == "https") {
      for (std::size_t i = 0; i < target.size();)
        if (is_white_space(next_char(target, i))) return scheme_text(scheme);
      return std::nullopt;
    }
    if (scheme == "mailto") return std::nullopt;
    // Schemes are let through by name, so one that is not listed above, such as "file", is
    // refused.
    return scheme_text(scheme);
  }
  // https links contain slashes as well, but they have returned above.
  if (lower.find_first_of("/\\") != std::string::npos) return path_text;
  static constexpr std::string_view program_endings[] = {".exe", ".bat",     ".cmd", ".ps1", ".vbs",
                                                         ".js",  ".msi",     ".lnk", ".scr", ".com",
                                                         ".sh",  ".command", ".app", ".jar", ".reg"};
  if (lower.find(' ') == std::string::npos)
    for (auto ending : program_endings)
      if (lower.ends_with(ending)) return "open takes the app's name without .exe or another ending";
  return std::nullopt;
}

std::optional<std::vector<std::string>> normalize_keys(std::string_view text) {
  // White space is removed, not treated as a separator: "ctrl + s" becomes "ctrl+s" and "page
  // down" becomes the single name "pagedown".
  std::string packed;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    if (!is_white_space(next_char(text, i))) packed.append(text.substr(at, i - at));
  }
  if (packed.empty() || packed == "+") return std::nullopt;
  std::vector<std::string_view> pieces;
  std::string_view rest = packed;
  for (;;) {
    std::size_t plus = rest.find('+');
    pieces.push_back(rest.substr(0, plus));
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  // A doubled plus at the end means the plus key itself. "ctrl++" splits into "ctrl" and two empty
  // pieces; one is dropped and the other becomes "+", which gives control and +.
  if (packed.size() > 1 && packed.ends_with("++")) {
    pieces.pop_back();
    pieces.back() = "+";
  }
  std::vector<std::string> keys;
  for (auto piece : pieces) {
    // An empty piece comes from a stray plus, as in "+s" or "ctrl+". One bad piece refuses the
    // whole combination, so no partial set of keys is returned.
    auto key = piece.empty() ? std::nullopt : key_name(piece);
    if (!key) return std::nullopt;
    keys.push_back(std::move(*key));
  }
  return keys;
}

std::optional<std::string> key_name(std::string_view word) {
  std::string_view trimmed = trim_white_space(word);
  if (trimmed.empty()) return std::nullopt;
  std::string lower = lower_any(trimmed);
  // Letters, digits and signs are found here, with "A" read as "a". A single symbol that is not a
  // key name, such as "⌘", goes on to the aliases.
  if (char_count(lower) == 1 && is_key_name(lower)) return lower;
  // Has to come before the tables: "delete" is also in key_names, where it is the name that
  // "backspace" leads to.
  if (lower == "delete") return "forwarddelete";
  for (const auto& alias : key_aliases)
    if (lower == alias.word) {
      lower = alias.key;
      break;
    }
  if (!is_key_name(lower)) return std::nullopt;
  return lower;
}

std::optional<MouseButton> mouse_button_word(std::string_view word) {
  std::string lower = lower_any(word);
  if (lower == "left") return MouseButton::left;
  if (lower == "right") return MouseButton::right;
  if (lower == "middle") return MouseButton::middle;
  return std::nullopt;
}

std::pair<std::string, std::optional<std::string>> split_quoted_name(std::string_view arguments) {
  std::string_view args = trim_white_space(arguments);
  // Without a quote at the very end there is no name, and the arguments are returned whole as the
  // head.
  if (args.size() < 2 || !is_quote(args.back())) return {std::string(args), std::nullopt};
  char quote = args.back();
  std::size_t open = std::string_view::npos;
  // Walks back from the closing quote to the nearest one of the same kind without a backslash
  // before it. For 100 200 "Don't save" the apostrophe is passed over, the head is "100 200" and
  // the name is "Don't save".
  for (std::size_t i = args.size() - 1; i-- > 0;)
    if (args[i] == quote && (i == 0 || args[i - 1] != '\\')) {
      open = i;
      break;
    }
  // The only quote of its kind is the last character, so it is left as part of the head.
  if (open == std::string_view::npos) return {std::string(args), std::nullopt};
  // A colon may stand between the numbers and the name, as in 10 20: "OK"; the loop below removes
  // it so that "20:" does not fail as a number.
  std::string_view head = trim_white_space(args.substr(0, open));
  while (head.ends_with(':')) head.remove_suffix(1);
  return {std::string(trim_white_space(head)), unquote_text(args.substr(open))};
}

bool is_quoted(std::string_view text) {
  std::string_view t = trim_white_space(text);
  // Looks at the two ends only, not at quotes in between. The size test keeps a single quote mark
  // from matching itself.
  return t.size() >= 2 && is_quote(t.front()) && t.back() == t.front();
}

std::string unquote_text(std::string_view text) {
  std::string_view t = trim_white_space(text);
  // Escapes have a meaning only inside quotes; an unquoted text keeps its backslashes.
  if (!is_quoted(t)) return std::string(t);
  std::string_view inside_quotes = t.substr(1, t.size() - 2);
  std::string out;
  out.reserve(inside_quotes.size());
  for (std::size_t i = 0; i < inside_quotes.size(); ++i) {
    char c = inside_quotes[i];
    // A backslash that is the last character has nothing to escape and is kept.
    if (c != '\\' || i + 1 == inside_quotes.size()) {
      out += c;
      continue;
    }
    // Taking the next character here keeps an escaped backslash from starting another escape: two
    // backslashes and an n give one backslash and an n, not a line break.
    char next = inside_quotes[++i];
    if (next == '"' || next == '\'' || next == '\\')
      out += next;
    else if (next == 'n')
      out += '\n';
    else if (next == 't')
      out += '\t';
    else {
      // An unknown escape keeps its backslash, so "C:\Users" comes through unchanged.
      out += '\\';
      out += next;
    }
  }
  return out;
}

// Writes the escapes that unquote_text undoes. Line breaks have to be escaped because
// parse_screen_lines would cut the line there, and backslashes because one at the end of the text
// would otherwise hide the closing quote.
std::string quote_line_text(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  out += '"';
  return out;
}

bool quote_never_closes(std::string_view text) {
  std::string_view t = trim_white_space(text);
  // A text that does not begin with a quote has nothing to close, so quotes further in are
  // ordinary characters.
  if (t.empty() || !is_quote(t.front())) return false;
  for (std::size_t i = 1; i < t.size(); ++i) {
    // Skips the escaped character, so a quote after a backslash does not close the text.
    if (t[i] == '\\')
      ++i;
    else if (t[i] == t.front())
      return false;
  }
  return true;
}

// An empty name passes, which is what a click without a name has. The test runs on unescaped text,
// so a name with an escaped line break or tab is refused.
bool name_ok(std::string_view name) { return char_count(name) <= 120 && !has_control(name); }

std::optional<std::int32_t> read_number(std::string_view word) {
  if (!is_number_word(word)) return std::nullopt;
  bool minus = word.starts_with('-');
  if (minus) word.remove_prefix(1);
  std::size_t point = word.find('.');
  std::string_view whole = word.substr(0, point);
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  // Leading zeros are already gone, so this counts real digits. Nine of them fit in 32 bits, even
  // after rounding up to 1000000000.
  if (whole.size() > 9) return std::nullopt;  // a billion or more
  std::int32_t value = 0;
  for (char c : whole) value = value * 10 + (c - '0');
  // The first digit of the fraction decides, and the sign is applied afterwards: "12.49" gives 12,
  // "12.5" gives 13 and "-2.5" gives -3. is_number_word has made sure that a digit follows the
  // point.
  if (point != std::string_view::npos && word[point + 1] >= '5') ++value;
  return minus ? -value : value;
}

std::optional<std::vector<std::int32_t>> read_numbers(const std::vector<std::string_view>& words,
                                                      std::size_t n) {
  // Words beyond the first n are ignored, so a caller that allows no extras has to check the count
  // itself. One word that is no number makes the whole result empty.
  if (words.size() < n) return std::nullopt;
  std::vector<std::int32_t> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto value = read_number(words[i]);
    if (!value) return std::nullopt;
    out.push_back(*value);
  }
  return out;
}

}  // namespace corvella::screen
