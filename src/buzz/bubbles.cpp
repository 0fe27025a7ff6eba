// The step bubbles of a screen run: their words and spots made from the command lines, and the advance
// from one step to the next as the run reports each finished line.
#include <cmath>
#include <limits>
#include <thread>

#include <boost/asio/post.hpp>

#include "buzz/buzzbar.h"
#include "core/application.h"
#include "screen/bridge.h"
#include "screen/language.h"
#include "util/text.h"

namespace corvella::buzz {

namespace {

// Distance in pixels from the top of the monitor for a bubble shown before any step has given a
// point.
constexpr std::int32_t bubble_top = 140;

// The same short words as the OK card's rows.
using screen::name_label;
using screen::short_text;

// Left and right modifiers get the same word, so "rightcmd" and "cmd" both read "Super". Any other
// key keeps its own name with a capital first letter, as "tab" gives "Tab"; an empty name stays
// empty.
std::string key_label(std::string_view key) {
  if (key == "cmd" || key == "rightcmd") return "Super";
  if (key == "option" || key == "rightoption") return "Alt";
  if (key == "control" || key == "rightcontrol") return "Ctrl";
  std::string out(key);
  // Key names are ASCII words.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// The button is looked at before the count, so a double right click reads "Right-click". For the
// remaining button a count of 3 or more is a triple click, and a count below 2 is a plain click.
std::string click_label(const screen::step::Click& c) {
  using screen::MouseButton;
  if (c.button == MouseButton::right) return name_label("Right-click", c.name);
  if (c.button == MouseButton::middle) return name_label("Middle-click", c.name);
  if (c.count >= 3) return name_label("Triple-click", c.name);
  if (c.count == 2) return name_label("Double-click", c.name);
  return name_label("Click", c.name);
}

// Names just the stronger direction. A tie goes to the vertical one: dx -5 with dy 5 reads "Scroll
// down". The values are widened to 64 bits first because the absolute value of the smallest 32-bit
// number does not fit in 32 bits.
std::string scroll_label(const screen::step::Scroll& s) {
  const auto ax = std::abs(static_cast<std::int64_t>(s.dx)), ay = std::abs(static_cast<std::int64_t>(s.dy));
  if (ay >= ax) return s.dy > 0 ? "Scroll down" : "Scroll up";
  return s.dx > 0 ? "Scroll right" : "Scroll left";
}

// The step's words before Dry run's "Would"; none for a step that shows nothing.
std::optional<std::string> step_label(const screen::ScreenStep& step) {
  namespace st = screen::step;
  // The branches are chosen at compile time by the step's type. A type with no branch of its own
  // falls to the last one and has no label, so bar_steps leaves its entry without text.
  return std::visit(
      [](const auto& s) -> std::optional<std::string> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, st::Move>) return "Move the pointer here";
        else if constexpr (std::is_same_v<T, st::Click>) return click_label(s);
        else if constexpr (std::is_same_v<T, st::Double>) return name_label("Double-click", s.name);
        else if constexpr (std::is_same_v<T, st::Drag>) return "Drag from here";
        else if constexpr (std::is_same_v<T, st::Scroll>) return scroll_label(s);
        else if constexpr (std::is_same_v<T, st::Type>) return "Type \"" + short_text(s.text) + "\"";
        else if constexpr (std::is_same_v<T, st::Press>) {
          // The keys are joined with plus signs in the order given: cmd, shift, a becomes "Press
          // Super+Shift+A".
          std::string out = "Press ";
          for (std::size_t i = 0; i < s.keys.size(); ++i) out += (i ? "+" : "") + key_label(s.keys[i]);
          return out;
        } else if constexpr (std::is_same_v<T, st::Open>) return "Open " + short_text(s.target);
        else if constexpr (std::is_same_v<T, st::Point>) {
          // A label of nothing but white space would leave a bubble with no words to read.
          if (trim_white_space(s.label).empty()) return "Here";
          return short_text(s.label);
        } else return std::nullopt;
      },
      step);
}

// Where the step acts, in picture pixels.
std::optional<BarPoint> step_point(const screen::ScreenStep& step) {
  namespace st = screen::step;
  return std::visit(
      [](const auto& s) -> std::optional<BarPoint> {
        using T = std::decay_t<decltype(s)>;
        // A drag is placed at its start, which is what its label "Drag from here" speaks of. Steps
        // without a position, such as typing or key presses, give nothing, and the bubble then
        // borrows the last known point.
        if constexpr (std::is_same_v<T, st::Move> || std::is_same_v<T, st::Scroll> || std::is_same_v<T, st::Click> ||
                      std::is_same_v<T, st::Double> || std::is_same_v<T, st::Point>)
          return BarPoint{s.x, s.y};
        else if constexpr (std::is_same_v<T, st::Drag>) return BarPoint{s.x1, s.y1};
        else return std::nullopt;
      },
      step);
}

// p × size ÷ picture, rounded with halves away from zero and kept inside the signed 32-bit range.
std::int32_t scale(std::int32_t p, std::uint32_t size, std::uint32_t picture) {
  // At 640 in a picture 1280 wide, shown on a screen 1920 wide, this gives 960. A picture size of
  // 0 is taken as 1 so that nothing is divided by zero.
  const double v = std::round(static_cast<double>(p) * size / (picture == 0 ? 1 : picture));
  if (std::isnan(v)) return 0;
  // The clamp comes before the cast because casting a double outside the integer's range is
  // undefined.
  constexpr double lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(v, lo, hi));
}

// The sum is made in 64 bits, where it cannot overflow, and then cut back to the 32-bit range:
// 2147483647 + 1 stays 2147483647.
std::int32_t add_clamped(std::int32_t a, std::int32_t b) {
  const auto sum = static_cast<std::int64_t>(a) + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Lowers just the first letter, so "Open Settings" becomes "Would open Settings" and the name
// keeps its capital.
std::string would(std::string_view label) {
  std::string out(label);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return "Would " + out;
}

// Gives exactly one entry per parsed line, even for a line that was not understood or shows
// nothing. The entries must stay in step with the lines, because show_step_outcome moves next_step
// on by one for each outcome it is told of.
std::vector<BarStep> bar_steps(const std::vector<screen::ParsedLine>& lines, bool dry, const screen::ScreenView& view) {
  std::vector<BarStep> out;
  std::optional<std::string> say;
  for (const auto& line : lines) {
    BarStep entry;
    if (line.step) {
      if (const auto* s = std::get_if<screen::step::Say>(&*line.step)) {
        // The spoken words wait for the next line that has a label and then take that label's
        // place: say "Opening Settings" before an open line shows "Opening Settings". A second say
        // before such a line replaces the first.
        say = std::string(trim_white_space(s->text));
      } else if (auto label = step_label(*line.step)) {
        // A point only shows the user something and acts on nothing, so it gets no "Would" in a
        // dry run either.
        const bool is_point = std::holds_alternative<screen::step::Point>(*line.step);
        entry.text = dry && !is_point ? would(*label) : *label;
        if (say) entry.text = *std::exchange(say, std::nullopt);
      }
      if (auto p = step_point(*line.step)) {
        // Picture pixels are scaled to the monitor's size and then moved by its corner. For x 640
        // in a picture 1280 wide, on a monitor 2560 wide whose left edge is at 1920, that is 1280
        // + 1920 = 3200.
        entry.point = BarPoint{add_clamped(view.screen_left, scale(p->x, view.screen_width, view.picture_width)),
                               add_clamped(view.screen_top, scale(p->y, view.screen_height, view.picture_height))};
      }
    }
    out.push_back(std::move(entry));
  }
  // A say with no labelled line after it belongs to what came before, as in Guide's point and then
  // say. It is added to the last entry that has text; if there is none, the words are dropped.
  if (say) {
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
      if (!it->text) continue;
      *it->text += " " + *say;
      break;
    }
  }
  return out;
}

}  // namespace

// Gives a short sign for two cases: what a dry line would have done, and why a Drive line did not
// run. Anything else, including an answer that is not an object, gives nothing.
std::optional<std::string> instant_sign(const json::value& answer) {
  const auto* o = answer.if_object();
  if (!o) return std::nullopt;
  // A missing key or a value that is not a string reads as empty text, so the comparisons below
  // simply fail. The view points into the answer and lives no longer than it does.
  auto text_of = [o](std::string_view key) -> std::string_view {
    const auto* v = o->if_contains(key);
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
  };
  const auto* ran = o->if_contains("ran");
  if (text_of("mode") == "dry") {
    // The line's points are the captured monitor's, whatever its size: no size to hold them to.
    auto parsed = screen::parse_screen_lines(text_of("line"), std::nullopt);
    // The sign speaks for the first line alone; if that one was not understood there is no sign,
    // even when later lines were.
    if (parsed.empty() || !parsed.front().step) return std::nullopt;
    auto label = step_label(*parsed.front().step);
    if (!label || label->empty()) return std::nullopt;
    // Only the verb goes lower after "Would": key and app names keep their capitals.
    if ((*label)[0] >= 'A' && (*label)[0] <= 'Z') (*label)[0] = static_cast<char>((*label)[0] - 'A' + 'a');
    return "Would " + *label;
  }
  // "ran" must be there and be false. A missing or oddly typed value is not taken as a failure.
  if (text_of("mode") == "drive" && ran && ran->is_bool() && !ran->get_bool()) {
    std::string_view report = text_of("report");
    // The marks are tried in this order over the whole report, so a FAILED row wins over a NOT
    // UNDERSTOOD row that stands above it. The reason runs to the end of its row, or to the end of
    // the report if no line break follows.
    for (std::string_view mark : {"  ->  FAILED: ", "  ->  NOT UNDERSTOOD: "}) {
      const auto at = report.find(mark);
      if (at == std::string_view::npos) continue;
      std::string_view rest = report.substr(at + mark.size());
      return std::string(rest.substr(0, rest.find('\n')));
    }
    return std::string("That could not be done");
  }
  return std::nullopt;
}

// Replaces the bar's steps with those of a new run. A bar that belongs to another pane is left
// untouched; with no pane on the bar, the monitor's rectangle is still updated but no step is
// kept.
void show_screen_bubbles(std::string_view pane, std::string_view lines, screen::ScreenMode mode,
                         const screen::ScreenView& view) {
  // Parsed before the record is held, so the record is not kept busy during the parsing.
  auto parsed = screen::parse_screen_lines(lines, screen::PictureSize{view.picture_width, view.picture_height});
  HeldBar held;
  BarRecord& r = held.record;
  if (r.bar_pane && *r.bar_pane != pane) return;
  const ScreenRect rect{view.screen_left, view.screen_top, static_cast<std::int32_t>(view.screen_width),
                        static_cast<std::int32_t>(view.screen_height)};
  if (r.rect != rect) {
    r.rect = rect;
    // The placement takes the window lock and then this record's: it goes on once this is released.
    if (auto app = held.app()) boost::asio::post(app->runtime.blocking(), reposition_buzz_windows);
  }
  if (!r.bar_pane) return;
  ++r.generation;
  r.paused = false;
  // A mode that was never set is worded like Dry run.
  r.steps = bar_steps(parsed, mode == screen::ScreenMode::DryRun || mode == screen::ScreenMode::Unset, view);
  r.next_step = 0;
  r.last_shown.reset();
  // Drive shows one bubble at a time, moved on by show_step_outcome. The other modes show all
  // bubbles at once, since their steps are not waited for.
  r.one_by_one = mode == screen::ScreenMode::Drive;
  if (r.one_by_one) {
    show_next_bubble(held);
  } else {
    // The old bubbles go, but the id and number counters run on, so a new bubble does not reuse
    // the id of one just removed.
    r.bubbles.clear();
    for (const auto& step : r.steps) {
      if (!step.text) continue;
      Bubble b;
      b.id = ++r.bubble_ids;
      b.n = ++r.bubble_number;
      b.text = *step.text;
      // A step without a point stays at the last known one, so a Type after a Click appears where
      // the click was. The top centre is used only while no point is known.
      if (step.point) r.last_point = step.point;
      if (r.last_point) {
        // Points are in desktop coordinates, while a bubble is placed relative to its monitor's
        // corner.
        b.x = r.last_point->x - rect.x;
        b.y = r.last_point->y - rect.y;
      } else {
        b.x = rect.width / 2;
        b.y = bubble_top;
      }
      // The dot marks a place the step itself named, not one borrowed from an earlier step.
      b.dot = step.point.has_value();
      r.bubbles.push_back(std::move(b));
    }
  }
  send_buzzbar(held);
  show_bubbles(held);
}

// Makes the callback that is told of each finished line. It owns copies of the pane, the sink and
// the id, and shares the report text with its caller, so it can outlive the call that made it.
std::function<void(std::string_view, const screen::StepOutcome&)> show_step_outcome(std::shared_ptr<std::string> report,
                                                                            std::string pane, StepNews news,
                                                                            std::string step_id) {
  return [report = std::move(report), pane = std::move(pane), news = std::move(news),
          step_id = std::move(step_id)](std::string_view line, const screen::StepOutcome& outcome) {
    *report += std::string(line) + "  (" + std::string(screen::outcome_word(outcome)) + ")\n";
    {
      // The inner block lets go of the bar record before the news goes out, so the sink is not
      // called while the record is held.
      HeldBar held;
      BarRecord& r = held.record;
      // The pane is compared again for each outcome, because the bar may have passed to another
      // pane during the run.
      if (r.bar_pane == pane && r.one_by_one) {
        ++r.next_step;
        const auto before = r.last_shown;
        show_next_bubble(held);
        // Nothing is sent when the advance brought up no new bubble.
        if (r.last_shown != before) {
          send_buzzbar(held);
          show_bubbles(held);
        }
      }
    }
    // Sends the whole report so far, not just the new row, under the same step id. Bytes that are
    // not valid UTF-8 are replaced first, as JSON text must be valid.
    if (news) news(json::object{{"step", json::object{{"id", step_id}, {"out", lossy_utf8(*report)}}}});
  };
}

}  // namespace corvella::buzz
