/*
 * Turns a short plain command into one line of the command language and, depending on the pane's
 * mode, shows that line or carries it out. instant_command matches the text against rules in a
 * fixed order, and the first rule that takes the text decides. instant_line writes the chosen
 * action as a line, and screen_command sends that line through parse_screen_lines and gate_step
 * before anything is shown or run. The last scroll is kept in the pane's entry: it is read before
 * matching and written after the gate, so that "again" has amounts to repeat. A text that yields
 * no action goes to the chat.
 */
#include "screen/instant.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "screen/capture.h"
#include "screen/gate.h"
#include "screen/language.h"
#include "screen/mod.h"
#include "screen/runner.h"
#include "screen/state.h"
#include "screen/task.h"
#include "util/text.h"

namespace corvella::screen {

namespace {

using Point = std::pair<std::int32_t, std::int32_t>;

// The longest text looked at, in bytes, before any pattern runs.
constexpr std::size_t longest_command = 2016;
// Counted in characters, while the limit above is in bytes, so a text of two-byte characters meets
// the byte limit first. The parser in language.cpp applies the same 2000 to a type line.
constexpr std::size_t longest_type = 2000;
constexpr std::size_t longest_name = 60;
constexpr double usable_seconds = 15;

constexpr const char* no_picture = "No screen picture yet";
constexpr const char* no_pointer = "Point at what to click first: the pointer is not on the screen Corvella sees.";

// The shared patterns, built once on first use and only read after that.
struct Patterns {
  // The outer repeat takes several fillers in one go: "please can you scroll down" becomes "scroll
  // down".
  RE2 leading_fillers{R"((?i)^(?:please\s+|hey\s+corvella[,\s]+|corvella[,\s]+|can you\s+|could you\s+)+)"};
  RE2 trailing_please{R"((?i)[,\s]+please[.!]*$)"};
  RE2 web_address{R"((?i)^(https?://)?((?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+([a-z]{2,24}))(/[^\s]*)?$)"};
  // Tried in this order; only undo is done here, the others go to the chat.
  RE2 find{
      R"((?i)^(?:find|find\s+(?:on|in)\s+(?:this\s+|the\s+)?page|(?:open|show)\s+(?:the\s+)?find(?:\s+bar)?|search\s+(?:on\s+)?(?:this|the)\s+page)$)"};
  RE2 back{R"((?i)^(?:(?:go\s+)?back|go\s+back\s+a\s+page)$)"};
  RE2 forward{R"((?i)^go\s+forward$)"};
  RE2 reload{R"((?i)^(?:reload|refresh)(?:\s+(?:the|this)\s+page)?$)"};
  RE2 new_tab{R"((?i)^(?:open\s+)?(?:a\s+)?new\s+tab$)"};
  RE2 undo{R"((?i)^undo(?:\s+(?:that|it|this))?$)"};
  RE2 leading_article{R"((?i)^(a|an|the|my|some|this|that|new)\b)"};
  RE2 joining_words{
      R"((?i)\b(and|then|in|into|on|onto|to|with|for|from|at|about|after|before|until|so|that|which|if)\b|[,;:!?])"};
  // RE2's \w covers ASCII only, so a name with an accented letter fails here and the command goes
  // to the chat.
  RE2 name_chars{R"(^[\w .'&+~-]+$)"};
  // Group 2 (digits) and group 3 (words such as "a lot") are alternatives, so at most one of them
  // takes part in a match.
  RE2 scroll_notches{
      R"((?i)^scroll\s+(up|down)(?:\s+(?:by\s+)?(\d{1,3})(?:\s+(?:times|notches|steps|lines))?|\s+(a\s+(?:little\s+)?bit|a\s+little|a\s+lot|more))?$)"};
  RE2 scroll_pages{
      R"((?i)^(?:scroll|go|move)\s+(up|down)\s+(?:by\s+)?(?:(half)\s+(?:a\s+|of\s+a\s+)?|(a|one|two|three|four|five|\d{1,2})\s+(?:full\s+|whole\s+|entire\s+)?)(?:page|screen)s?$)"};
  RE2 page_key{R"((?i)^page\s+(up|down)$)"};
  RE2 another_page{R"((?i)^(?:another|one\s+more|next)\s+(?:full\s+)?(?:page|screen)$|^another(?:\s+one)?$)"};
  RE2 switch_tab{R"((?i)^(?:(?:go|switch)\s+to\s+)?(?:the\s+)?(next|previous|prev)\s+tab$)"};
  RE2 zoom_keys{R"((?i)^zoom\s+(in|out)$)"};
  RE2 click_here{R"((?i)^(?:(double|right)[\s-]+)?click(?:\s+(?:here|there|it|that))?$)"};
  // Group 2 is the smaller request, such as "a little more"; instant_command repeats the last
  // scroll at half size for it.
  RE2 again_more{
      R"((?i)^(?:(again|once\s+more|one\s+more\s+time|keep\s+going|keep\s+scrolling|scroll\s+more|more)|((?:a\s+)?(?:little|tiny|bit|wee)(?:\s+bit)?\s+more))$)"};
};

// Function-local statics are initialised once even when several threads arrive together. RE2 does
// not throw on a bad pattern, it just fails to match, so each one is checked here and a bad one
// stops the program. A pattern added to the struct must also be added to this list by hand.
const Patterns& patterns() {
  static const Patterns shared;
  static const bool compiled = [] {
    for (const RE2* re : {&shared.leading_fillers, &shared.trailing_please, &shared.web_address, &shared.find,
                          &shared.back, &shared.forward, &shared.reload, &shared.new_tab, &shared.undo,
                          &shared.leading_article, &shared.joining_words, &shared.name_chars, &shared.scroll_notches,
                          &shared.scroll_pages, &shared.page_key, &shared.another_page, &shared.switch_tab,
                          &shared.zoom_keys, &shared.click_here, &shared.again_more})
      if (!re->ok()) std::abort();
    return true;
  }();
  (void)compiled;
  return shared;
}

// Last labels that read as a file's ending. Without a scheme, "open notes.md" is therefore no web
// address and goes on to the rule for names.
constexpr std::array<std::string_view, 21> file_like_endings = {
    "app", "exe", "txt", "pdf",  "doc",  "xls",  "png",  "jpg", "gif", "zip", "lnk",
    "bat", "cmd", "docx", "xlsx", "jpeg", "json", "md",   "js",  "py",  "rs"};
constexpr std::array<std::string_view, 4> not_app_names = {"it", "up", "tab", "window"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::ranges::find(list, word) != list.end();
}

std::string_view view_of(re2::StringPiece piece) { return {piece.data(), piece.size()}; }
// A group that took no part in the match has null data, unlike a group that matched an empty text.
bool matched(re2::StringPiece group) { return group.data() != nullptr; }

bool found(std::string_view text, const RE2& pattern) { return RE2::PartialMatch(text, pattern); }

// The text without the first match of the pattern.
std::string cut_first(std::string_view text, const RE2& pattern) {
  std::string out(text);
  RE2::Replace(&out, pattern, "");
  return out;
}

// next_char moves i past the character it reads, which is why this loop and the ones like it have
// no increment.
bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (is_white_space(next_char(text, i))) return true;
  return false;
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_char(text, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

// Runs on the cleaned command, where a closing curly single quote has already become a straight
// one.
bool has_quote(std::string_view text) {
  return text.find_first_of("\"'") != std::string_view::npos || text.find("\u201C") != std::string_view::npos ||
         text.find("\u201D") != std::string_view::npos;
}

// The pieces of a text between runs of white space and, when `plus` is set, "+".
std::vector<std::string_view> pieces_of(std::string_view text, bool plus) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    char32_t c = next_char(text, i);
    if (is_white_space(c) || (plus && c == '+')) {
      if (at > start) out.push_back(text.substr(start, at - start));
      // The next piece starts after the separator. In a run of separators `at` equals `start`, so
      // no empty piece is added. The pieces look into `text`, which must outlive them.
      start = i;
    }
  }
  if (text.size() > start) out.push_back(text.substr(start));
  return out;
}

// An age of exactly 15 seconds still counts. One amount may be 0, but not both, since repeating
// that would move nothing.
bool usable(const RecentScroll& last) {
  return last.present && last.seconds >= 0 && last.seconds <= usable_seconds && (last.dx != 0 || last.dy != 0);
}

// A whole number of 1 to `most` written in digits; nothing otherwise.
std::optional<int> count_in(std::string_view digits, int most) {
  // The characters are not checked here: the callers pass groups of at most three digits, so the
  // sum cannot overflow either. "0" gives nothing, which sends the command to the chat.
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  if (n < 1 || n > most) return std::nullopt;
  return n;
}

// A web address after "open", or nothing when the text is no such command.
std::optional<InstantAction> web_address(std::string_view a, const Patterns& p) {
  if (!a.starts_with("open ") && !a.starts_with("Open ")) return std::nullopt;
  std::string_view rest = a.substr(5);
  std::string candidate;
  if (auto q = strip_quotes(rest)) {
    candidate = std::move(*q);
  } else {
    std::string_view bare = trim_white_space(rest);
    // An unquoted address must be a single word. "open example.com in a new tab" leaves here, and
    // verb_command then hands it to the chat because of "in".
    if (has_white_space(bare)) return std::nullopt;
    while (bare.ends_with('.')) bare.remove_suffix(1);
    candidate = bare;
  }
  std::string_view address = trim_white_space(candidate);
  re2::StringPiece scheme, host, last_label;
  if (!RE2::FullMatch(address, p.web_address, &scheme, &host, &last_label)) return std::nullopt;
  if (matched(scheme)) return instant::Open{std::string(address)};
  if (one_of(file_like_endings, lower_text(view_of(last_label)))) return std::nullopt;
  return instant::Open{"https://" + std::string(address)};
}

// "type ..." and "open ...": the action, or nothing for the whole call. `decided` is cleared for any
// other verb, which the later rules take.
std::optional<InstantAction> verb_command(std::string_view verb, std::string_view rest, const Patterns& p,
                                          bool& decided) {
  // Set before any test, so that each early return of nothing below ends the whole call instead of
  // letting later rules try the same text.
  decided = true;
  if (verb == "type") {
    std::string text;
    // Quoted text is taken literally and skips the word tests below: type "a and b" is accepted,
    // while the same words without quotes go to the chat.
    if (auto q = strip_quotes(rest)) {
      text = std::move(*q);
    } else {
      if (found(rest, p.leading_article) || found(rest, p.joining_words)) return std::nullopt;
      text = rest;
    }
    // Quotes can enclose nothing, so emptiness is tested after they are removed. A tab counts as a
    // control character and is refused too.
    if (text.empty() || char_count(text) > longest_type || has_control(text)) return std::nullopt;
    return instant::Type{std::move(text)};
  }
  if (verb == "open") {
    // "my Downloads folder" becomes "Downloads". Both patterns need white space beside the word,
    // so a name that merely begins or ends with those letters is left whole.
    static const RE2 article(R"((?i)^(the|my)\s+)"), kind(R"((?i)\s(app|application|folder)$)");
    std::string name(trim_white_space(cut_first(cut_first(rest, article), kind)));
    // The article test runs again on what is left: "the new report" loses "the", then fails on
    // "new" and goes to the chat as a description. More than four words also counts as no name.
    if (name.empty() || char_count(name) > longest_name || pieces_of(name, false).size() > 4 ||
        !found(name, p.name_chars) || found(name, p.leading_article) || found(name, p.joining_words) ||
        one_of(not_app_names, lower_text(name)))
      return std::nullopt;
    return instant::Open{std::move(name)};
  }
  decided = false;
  return std::nullopt;
}

// White space and "+" both separate keys here, so "ctrl shift t" is joined as "ctrl+shift+t" and
// gives control, shift and t. The joining is needed because normalize_keys removes white space,
// which would turn "ctrl t" into the unknown key "ctrlt".
std::optional<InstantAction> press_command(std::string_view rest) {
  static const RE2 article(R"((?i)^the\s+)"), key(R"((?i)\s(key|keys)$)");
  std::string cleaned(trim_white_space(cut_first(cut_first(rest, article), key)));
  auto pieces = pieces_of(cleaned, true);
  if (pieces.empty() || pieces.size() > 5) return std::nullopt;
  std::string joined;
  for (auto piece : pieces) joined.append(joined.empty() ? "" : "+").append(piece);
  auto keys = normalize_keys(joined);
  if (!keys) return std::nullopt;
  return instant::Keys{std::move(*keys)};
}

}  // namespace

std::optional<std::string> strip_quotes(std::string_view text) {
  std::string_view t = trim_white_space(text);
  constexpr std::string_view open_curly = "\u201C", close_curly = "\u201D";
  // The size test keeps a lone quote mark from serving as both the opening and the closing one.
  // Backslashes inside stay as they are, unlike in unquote_text.
  if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front())
    return std::string(t.substr(1, t.size() - 2));
  if (t.size() >= open_curly.size() + close_curly.size() && t.starts_with(open_curly) && t.ends_with(close_curly))
    return std::string(t.substr(open_curly.size(), t.size() - open_curly.size() - close_curly.size()));
  return std::nullopt;
}

// For example, "please scroll down 5 times please" loses both polite words, matches scroll_notches
// with the digits "5" and gives 600 wheel units.
std::optional<InstantAction> instant_command(std::string_view text, const RecentScroll& last) {
  // Steps 1 to 3: the bounds, then the polite words around the command.
  if (text.size() > longest_command || !is_valid_utf8(text)) return std::nullopt;
  std::string_view t = trim_white_space(text);
  // Tested after trimming, so a line break at either end is accepted and only one inside the text
  // is refused.
  if (t.find('\n') != std::string_view::npos) return std::nullopt;
  const Patterns& p = patterns();
  re2::StringPiece left(t);
  RE2::Consume(&left, p.leading_fillers);
  std::string_view a = view_of(left);
  re2::StringPiece please;
  // Submatch 0 is the whole match and points into `a`, so the difference of the two pointers is
  // the length of the text to keep.
  if (p.trailing_please.Match(a, 0, a.size(), RE2::UNANCHORED, &please, 1))
    a = a.substr(0, static_cast<std::size_t>(please.data() - a.data()));

  if (a.size() >= 5)
    if (auto address = web_address(a, p)) return address;

  // Steps 5 and 6: the cleaned command, its lower case and its verb.
  std::string s;
  s.reserve(a.size());
  for (std::size_t i = 0; i < a.size();) {
    std::size_t at = i;
    // Only the curly apostrophe is changed; the bytes of other characters are copied as they
    // stand.
    if (next_char(a, i) == U'\u2019') s += '\'';
    else s.append(a.substr(at, i - at));
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '!' || s.back() == '.')) s.pop_back();
  s = std::string(trim_white_space(s));
  if (s.empty()) return std::nullopt;
  const std::string lower = lower_text(s);
  auto [first, after] = split_at_white_space(s);
  const std::string verb = lower_text(first);
  // The verb is compared in lower case, but the rest keeps its case, since it may be text to type
  // or a name to open.
  const std::string_view rest = trim_white_space(after);

  // Step 7: the browser's own actions; only undo is done here.
  if (!has_quote(s)) {
    if (found(lower, p.undo)) return instant::Keys{{"control", "z"}};
    // These return before the rule for "open" runs; otherwise "open find" would be taken as an app
    // called "find".
    for (const RE2* action : {&p.find, &p.back, &p.forward, &p.reload, &p.new_tab})
      if (found(lower, *action)) return std::nullopt;
  }

  // Step 8: type and open with what follows.
  if (!rest.empty()) {
    bool decided = false;
    auto action = verb_command(verb, rest, p, decided);
    if (decided) return action;
  }

  // Steps 9 to 12: scrolling.
  re2::StringPiece g1, g2, g3;
  if (RE2::FullMatch(lower, p.scroll_notches, &g1, &g2, &g3)) {
    // The groups come from the lower-case text, so plain comparisons are enough. One notch is 120
    // units, and with no amount given three notches are used: "scroll up" gives -360.
    const std::int32_t way = view_of(g1) == "down" ? 120 : -120;
    int count = 3;
    if (matched(g2)) {
      auto n = count_in(view_of(g2), 30);
      if (!n) return std::nullopt;
      count = *n;
    } else if (matched(g3)) {
      std::string_view amount = view_of(g3);
      // "a lot" is 8 notches and "more" is 3; what remains, "a bit" and "a little" in their forms,
      // is 1.
      count = amount.find("lot") != std::string_view::npos ? 8 : amount == "more" ? 3 : 1;
    }
    return instant::Scroll{way * count, 0};
  }
  if (RE2::FullMatch(lower, p.scroll_pages, &g1, &g2, &g3)) {
    const double sign = view_of(g1) == "down" ? 1 : -1;
    if (matched(g2)) return instant::Scroll{0, sign * 0.5};
    constexpr std::array<std::string_view, 6> words = {"a", "one", "two", "three", "four", "five"};
    std::string_view word = view_of(g3);
    int count = 0;
    if (auto at = std::ranges::find(words, word); at != words.end()) {
      // The position in the list is the count: "three" stands at 3. "a" stands at 0 and is raised
      // to 1, the same as "one".
      count = std::max<int>(1, static_cast<int>(at - words.begin()));
    } else {
      auto n = count_in(word, 10);
      if (!n) return std::nullopt;
      count = *n;
    }
    return instant::Scroll{0, sign * count};
  }
  if (RE2::FullMatch(lower, p.page_key, &g1)) return instant::Scroll{0, view_of(g1) == "down" ? 1.0 : -1.0};
  if (found(lower, p.another_page)) {
    // A recent scroll takes precedence over the plain meaning, so "next page" soon after scrolling
    // up goes up again. Without one, "next page" is one page down, while "another one" goes to the
    // chat because it names no page or screen.
    if (usable(last)) return instant::Repeat{last.dx, last.dy, 1.0};
    if (lower.starts_with("another")) {
      if (lower.find("page") == std::string::npos && lower.find("screen") == std::string::npos) return std::nullopt;
    }
    return instant::Scroll{0, 1.0};
  }

  // Steps 13 to 15: keys.
  if (RE2::FullMatch(lower, p.switch_tab, &g1)) {
    if (view_of(g1) == "next") return instant::Keys{{"control", "tab"}};
    return instant::Keys{{"control", "shift", "tab"}};
  }
  if (RE2::FullMatch(lower, p.zoom_keys, &g1))
    return instant::Keys{{"control", view_of(g1) == "in" ? "=" : "-"}};
  if (verb == "press" && !rest.empty()) return press_command(rest);

  // Steps 16 and 17: a click where the pointer is, and the last scroll again.
  if (RE2::FullMatch(lower, p.click_here, &g1)) {
    // With no word before "click" the group is an empty view, which fails both comparisons and
    // leaves a single left click.
    if (view_of(g1) == "double") return instant::Click{2, false};
    if (view_of(g1) == "right") return instant::Click{1, true};
    return instant::Click{1, false};
  }
  if (RE2::FullMatch(lower, p.again_more, &g1, &g2)) {
    if (!usable(last)) return std::nullopt;
    return instant::Repeat{last.dx, last.dy, matched(g2) ? 0.5 : 1.0};
  }
  return std::nullopt;
}

Result<std::string> instant_line(const InstantAction& action, std::optional<Point> pointer, std::uint32_t width,
                                 std::uint32_t height) {
  // The middle of the picture stands in for an unknown pointer. That serves scrolls; a click tests
  // `pointer` itself and fails without one.
  const auto [x, y] = pointer.value_or(Point{static_cast<std::int32_t>(width / 2), static_cast<std::int32_t>(height / 2)});
  // A remembered amount times the factor, at least 40 either way.
  auto scaled = [](std::int32_t amount, double factor) -> std::int32_t {
    // An axis that did not move must stay at 0, or the minimum of 40 would make it scroll.
    // Otherwise 360 at factor 0.5 gives 180, and 60 gives 40 rather than 30.
    if (amount == 0) return 0;
    std::int32_t size = std::max(40, saturate(std::abs(static_cast<double>(amount)) * factor));
    return amount > 0 ? size : -size;
  };
  return std::visit(
      [&](const auto& v) -> Result<std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, instant::Scroll>) {
          std::int32_t amount = v.notches;
          if (v.pages != 0) {
            // A page is 85 percent of the height, so some of the old content stays in view: at
            // 1080 pixels one page is 918 and half a page 459. The minimum is one notch.
            std::int32_t size = std::max(120, saturate(static_cast<double>(height) * std::abs(v.pages) * 0.85));
            amount = v.pages > 0 ? size : -size;
          }
          return spaced("scroll", x, y, 0, amount);
        } else if constexpr (std::is_same_v<T, instant::Repeat>) {
          return spaced("scroll", x, y, scaled(v.dx, v.factor), scaled(v.dy, v.factor));
        } else if constexpr (std::is_same_v<T, instant::Keys>) {
          std::string out = "press ";
          for (std::size_t i = 0; i < v.keys.size(); ++i) out.append(i ? "+" : "").append(v.keys[i]);
          return out;
        } else if constexpr (std::is_same_v<T, instant::Click>) {
          if (!pointer) return fail(no_pointer);
          // The quoted name comes last because split_quoted_name looks for it at the end of the
          // arguments; "right" before it is read as a click option.
          if (v.count == 2) return spaced("double", x, y) + " \"where you point\"";
          return spaced("click", x, y) + (v.right ? " right" : "") + " \"where you point\"";
        } else if constexpr (std::is_same_v<T, instant::Type>) {
          return "type " + quote_line_text(v.text);
        } else {
          // Checked before the line is written, so that the user gets the reason as an error. The
          // parser applies the same check to the finished line.
          if (auto error = check_open_target(v.target)) return fail(std::move(*error));
          return "open " + quote_line_text(v.target);
        }
      },
      action);
}

json::value screen_command(std::string_view pane, std::string_view text) {
  if (!screen_on(pane)) (void)set_pane_screen(pane, true, ScreenMode::DryRun);
  // Read after the switch above, so that a pane that was off is handled in the mode just set.
  const ScreenMode mode = screen_mode(pane);
  const json::object to_chat{{"matched", false}, {"sendToChat", true}};
  // An error still counts as matched, so its message is returned in place of a handover to the
  // chat.
  auto error = [](std::string message) { return json::object{{"matched", true}, {"error", std::move(message)}}; };

  RecentScroll last;
  with_existing_entry(pane, [&](PaneScreen& e) {
    if (!e.last_scroll) return;
    // The steady clock does not follow changes of the system time, so the age stays right across
    // them.
    auto since = std::chrono::steady_clock::now() - e.last_scroll->at;
    last = {true, std::max(0.0, std::chrono::duration<double>(since).count()), e.last_scroll->dx, e.last_scroll->dy};
  });
  auto action = instant_command(text, last);
  // Even a matching command goes to the chat in Guide, and in Drive when driving is not on for the
  // pane. Nothing has been captured or sent by this point.
  if (!action || mode == ScreenMode::Guide || (mode == ScreenMode::Drive && !drive_on(pane))) return to_chat;
  const bool drive = mode == ScreenMode::Drive;

  auto shot = capture_monitor();
  if (!shot) return error(shot.error());
  std::optional<Point> pointer;
  if (drive) {
    auto hands = build_real_hands();
    auto at = hands ? (*hands)->pointer() : std::nullopt;
    if (at) {
      // From desktop coordinates to picture pixels: a pointer at 2020,300 on a monitor whose left
      // edge is 1920 and top is 0 becomes 100,300. A pointer on another monitor falls outside the
      // range and stays unknown.
      const std::int64_t px = std::int64_t{at->first} - shot->left, py = std::int64_t{at->second} - shot->top;
      if (px >= 0 && py >= 0 && px < shot->width && py < shot->height)
        pointer = Point{static_cast<std::int32_t>(px), static_cast<std::int32_t>(py)};
    }
  }
  // An empty picture has no pixel inside it, so every line with a point would be refused by the
  // parser.
  if (shot->width == 0 || shot->height == 0) return error(no_picture);
  auto line = instant_line(*action, pointer, shot->width, shot->height);
  if (!line) return error(line.error());

  auto parsed = parse_screen_lines(*line, PictureSize{shot->width, shot->height});
  const GateContext gate{std::string(text), true};
  // Needed because front() below requires at least one line, and the loop would let an empty list
  // pass.
  if (parsed.empty()) return to_chat;
  for (const auto& l : parsed)
    if (!l.step || gate_step(*l.step, gate).kind != GateKind::allowed) return to_chat;

  const bool scrolls = std::holds_alternative<instant::Scroll>(*action) || std::holds_alternative<instant::Repeat>(*action);
  // The amounts are taken from the parsed step, so pages are already wheel units and the factor is
  // applied. A repeat is remembered too: "a little more" said twice after 360 gives 180, then 90,
  // and each time the 15 seconds start anew.
  if (const auto* scroll = std::get_if<step::Scroll>(&*parsed.front().step); scrolls && scroll) {
    auto now = std::chrono::steady_clock::now();
    with_pane_entry(pane, [&](PaneScreen& e) { e.last_scroll = LastScroll{now, scroll->dx, scroll->dy}; });
  }
  if (!drive) return json::object{{"matched", true}, {"mode", "dry"}, {"line", *line}};

  // The hands built earlier ended with their block, so driving needs its own.
  auto hands = build_real_hands();
  if (!hands) return error(hands.error());
  RunContext context{std::string(text), true,       shot->width, shot->height, shot->left,
                     shot->top,         shot->width, shot->height, std::make_shared<RunState>(0), ScreenMode::Drive};
  RunReport report = run_screen_lines(
      context, parsed, **hands, [](const ParsedLine&, const std::string&) { return false; }, nullptr);
  // Gives the hands up as soon as the run is over; nothing below uses them.
  hands->reset();
  // all_of is true for an empty list, so a run without results is ruled out first.
  const bool ran = !report.results.empty() && std::ranges::all_of(report.results, [](const StepResult& r) {
    return r.outcome.kind == StepOutcome::Kind::done;
  });
  return json::object{{"matched", true},
                      {"mode", "drive"},
                      {"line", *line},
                      {"ran", ran},
                      {"report", run_report(report, ScreenMode::Drive)}};
}

}  // namespace corvella::screen
