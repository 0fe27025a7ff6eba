/*
 * Runs parsed command lines in order and reports how each one ended. run_screen_lines puts each
 * step through the gate and then, by mode, records what would happen, explains it, or lets Driver
 * scale its coordinates to the screen and send the input through ScreenHands. RunState carries the
 * stop and pause flags, which are polled between steps and during waits, and the held keys, which
 * held_lock guards. In Drive, the first line that cannot be carried out ends the run, the lines
 * after it are marked not run, and release_held comes last on every path.
 */
#include "screen/runner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace corvella::screen {

namespace {

using namespace std::chrono_literals;
using Kind = StepOutcome::Kind;

// Serves as a tag inside the error string: run_screen_lines looks for it to report a refusal
// rather than a failure, and cuts it off before the text is shown.
constexpr std::string_view ours_prefix = "ours: ";
constexpr const char* ours_click =
    "one of Corvella's own windows is at that place, and only the user clicks in those. Use another window, or "
    "ask the user to move Corvella away";
constexpr const char* ours_keys =
    "one of Corvella's own windows has the keyboard, and only the user types in those. Open or click the window "
    "you mean first";
constexpr const char* guide_never_acts = "Guide mode points and explains, and never acts";

// Brings its own leading space, so step_text can append the result unchecked and an empty name
// adds nothing.
std::string named(const std::string& name) { return name.empty() ? std::string() : " " + quote_line_text(name); }

// Wheel amounts (120 a notch) as whole notches; any amount that is not 0 turns at least one.
std::int32_t notches(std::int32_t amount) {
  // saturate rounds halves away from zero: 180 is 1.5 and gives 2, while 30 is 0.25, rounds to 0
  // and is then raised to 1 by the next line; -30 gives -1.
  std::int32_t n = saturate(amount / 120.0);
  if (n == 0 && amount != 0) n = amount > 0 ? 1 : -1;
  return n;
}

// A stop wins over a pause when both are set. The word becomes the report's end, and
// run_screen_lines compares step errors with these same two words, so they must match.
std::optional<std::string> interrupted(const RunState& s) {
  if (s.stopped) return "stopped";
  if (s.touched || s.halted) return "paused";
  return std::nullopt;
}

void sleep_paced(const RunState& s, std::chrono::milliseconds d) {
  if (s.pace != 0) std::this_thread::sleep_for(d);
}

// Removes every entry for the button, so one release settles a button that was held twice.
void drop_button(std::vector<MouseButton>& buttons, MouseButton b) { std::erase(buttons, b); }

// Carries one step out in Drive; the error ends the step. "ours: " marks an own-window refusal.
class Driver {
 public:
  // Keeps references only, so the context, hands and button list must outlive it. A new Driver is
  // built for each step; what must last between steps lives in the button list and RunState.
  Driver(const RunContext& c, ScreenHands& hands, std::vector<MouseButton>& buttons)
      : c_(c), s_(*c.state), hands_(hands), buttons_(buttons) {
    // Raised to at least 1 because screen_point divides by both sizes.
    pw_ = std::max<std::uint32_t>(c.picture_width, 1);
    ph_ = std::max<std::uint32_t>(c.picture_height, 1);
  }

  Result<> operator()(const step::Move& m) { return move(m.x, m.y); }
  Result<> operator()(const step::Click& k) { return click_at(k.x, k.y, k.button, k.count); }
  Result<> operator()(const step::Double& k) { return click_at(k.x, k.y, MouseButton::left, 2); }
  Result<> operator()(const step::Drag& d) {
    if (auto r = move(d.x1, d.y1); !r) return r;
    auto [ex, ey] = screen_point(d.x2, d.y2);
    // Both ends are checked before the button goes down, so a refused drag has moved the pointer
    // but pressed nothing.
    if (hands_.ours_at(last_x_, last_y_) || hands_.ours_at(ex, ey)) return fail(ours(ours_click));
    if (auto r = hands_.button(MouseButton::left, true); !r) return r;
    // Listed as soon as it is down: if a move below fails, the early return leaves the entry for
    // release_held to let go.
    buttons_.push_back(MouseButton::left);
    for (std::int64_t j = 1; j <= 8; ++j) {
      // Eight even steps, the last exactly on the end point: from 100 to 180 the first gives 110
      // and the eighth 180. The difference is taken in 64 bits, since two 32-bit coordinates can
      // lie further apart than 32 bits hold.
      auto x = static_cast<std::int32_t>(d.x1 + j * (std::int64_t{d.x2} - d.x1) / 8);
      auto y = static_cast<std::int32_t>(d.y1 + j * (std::int64_t{d.y2} - d.y1) / 8);
      if (auto r = move(x, y); !r) return r;
      sleep_paced(s_, 12ms);
    }
    if (auto r = hands_.button(MouseButton::left, false); !r) return r;
    drop_button(buttons_, MouseButton::left);
    return {};
  }
  Result<> operator()(const step::Scroll& k) {
    if (auto r = move(k.x, k.y); !r) return r;
    return hands_.scroll(notches(k.dx), notches(k.dy));
  }
  Result<> operator()(const step::Type& t) {
    if (hands_.ours_in_front()) return fail(ours(ours_keys));
    return hands_.type_text(t.text);
  }
  Result<> operator()(const step::Press& p) {
    if (hands_.ours_in_front()) return fail(ours(ours_keys));
    Result<> first;
    std::size_t down = 0;
    // Counts the keys that went down. If the third of three fails, down is 2, and the loop below
    // lets go of just the first two, in reverse order.
    for (; down < p.keys.size(); ++down) {
      first = hands_.key(p.keys[down], true);
      if (!first) break;
    }
    while (down > 0) {
      const auto& name = p.keys[--down];
      if (!hands_.key(name, false)) {
        // A key that would not come up joins the held keys, so release_held tries it again at the
        // end of the run.
        std::lock_guard hold(s_.held_lock);
        s_.held_keys.push_back(name);
      }
    }
    return first;
  }
  Result<> operator()(const step::Hold& h) {
    if (hands_.ours_in_front()) return fail(ours(ours_keys));
    // Counted as held before it goes down: the watcher never sees the key down and not ours.
    {
      std::lock_guard hold(s_.held_lock);
      s_.held_keys.push_back(h.key);
    }
    if (auto r = hands_.key(h.key, true); !r) {
      std::lock_guard hold(s_.held_lock);
      // Takes back only the newest entry, the one added above, so an earlier hold of the same key
      // stays counted. The next of a reverse iterator has as its base the forward iterator to that
      // same element, which erase needs.
      if (auto at = std::find(s_.held_keys.rbegin(), s_.held_keys.rend(), h.key); at != s_.held_keys.rend())
        s_.held_keys.erase(std::next(at).base());
      return r;
    }
    return {};
  }
  Result<> operator()(const step::Release& h) {
    if (auto r = hands_.key(h.key, false); !r) return r;
    // Reached only after the key came up; on an error it stays listed for release_held.
    std::lock_guard hold(s_.held_lock);
    std::erase(s_.held_keys, h.key);
    return {};
  }
  Result<> operator()(const step::HoldMouse& h) {
    if (auto at = hands_.pointer(); at && hands_.ours_at(at->first, at->second)) return fail(ours(ours_click));
    if (auto r = hands_.button(h.button, true); !r) return r;
    buttons_.push_back(h.button);
    return {};
  }
  Result<> operator()(const step::ReleaseMouse& h) {
    if (auto r = hands_.button(h.button, false); !r) return r;
    drop_button(buttons_, h.button);
    return {};
  }
  Result<> operator()(const step::ReleaseAll&) { return release_held(s_, hands_, buttons_); }
  Result<> operator()(const step::Wait& w) {
    // Called before the wait starts, because no input is sent during it. An interruption comes
    // back as an error holding just the word, which run_screen_lines tells apart from a failure.
    s_.done_acting();
    if (auto word = wait_or_interrupt(s_, w.ms)) return fail(*word);
    return {};
  }
  Result<> operator()(const step::Open& o) { return hands_.open(o.target); }
  Result<> operator()(const step::Point&) { return {}; }
  Result<> operator()(const step::Say&) { return {}; }
  Result<> operator()(const step::Note&) { return {}; }
  Result<> operator()(const step::Done&) { return {}; }

 private:
  static std::string ours(const char* text) { return std::string(ours_prefix) + text; }

  std::pair<std::int32_t, std::int32_t> screen_point(std::int32_t x, std::int32_t y) const {
    // Scales from picture to screen, then adds the screen's origin: x 250 in a picture 1000 wide,
    // on a screen 2000 wide with origin 1920, gives 500 and then 2420. The sum is made in 64 bits
    // and clamped, so a far-off coordinate cannot wrap round.
    std::int32_t sx = saturate(double(x) * c_.screen_width / pw_);
    std::int32_t sy = saturate(double(y) * c_.screen_height / ph_);
    return {static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{sx} + c_.origin_x, INT32_MIN, INT32_MAX)),
            static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{sy} + c_.origin_y, INT32_MIN, INT32_MAX))};
  }
  Result<> move(std::int32_t x, std::int32_t y) {
    // The target is stored in the shared state before the input is sent, so the state already
    // names the new position when the pointer arrives.
    std::tie(last_x_, last_y_) = screen_point(x, y);
    s_.pointer_x = last_x_;
    s_.pointer_y = last_y_;
    return hands_.move_to(last_x_, last_y_);
  }
  Result<> click_at(std::int32_t x, std::int32_t y, MouseButton b, std::uint8_t count) {
    if (auto r = move(x, y); !r) return r;
    // Uses the position move has just stored, so the place checked is the place clicked.
    if (hands_.ours_at(last_x_, last_y_)) return fail(ours(ours_click));
    return hands_.click(b, count);
  }

  const RunContext& c_;
  RunState& s_;
  ScreenHands& hands_;
  std::vector<MouseButton>& buttons_;
  std::uint32_t pw_ = 1, ph_ = 1;
  std::int32_t last_x_ = 0, last_y_ = 0;
};

// Decides which steps Guide turns down and after which ones Drive pauses for its pace. A new step
// type counts as acting unless it is listed here.
bool acts(const ScreenStep& s) {
  return !std::holds_alternative<step::Wait>(s) && !std::holds_alternative<step::Point>(s) &&
         !std::holds_alternative<step::Say>(s) && !std::holds_alternative<step::Note>(s) &&
         !std::holds_alternative<step::Done>(s);
}

}  // namespace

std::int32_t saturate(double v) {
  // NaN and values outside the range are dealt with before the cast, which would be undefined for
  // them.
  if (std::isnan(v)) return 0;
  v = std::round(v);  // halves away from zero
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// Writes the step back as a command line from its parsed values, so the report shows what was
// understood and not the raw text. Defaults are left out: a left button adds nothing, and a count
// shows from 2 up, as " x2". The last branch takes whatever type is left, which is Done, so a new
// step type needs its own branch above it.
std::string step_text(const ScreenStep& s) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, step::Move>) return spaced("move", v.x, v.y);
        else if constexpr (std::is_same_v<T, step::Click>)
          return spaced("click", v.x, v.y) +
                 (v.button == MouseButton::left ? std::string() : " " + std::string(button_name(v.button))) +
                 (v.count >= 2 ? " x" + std::to_string(v.count) : std::string()) + named(v.name);
        else if constexpr (std::is_same_v<T, step::Double>) return spaced("double", v.x, v.y) + named(v.name);
        else if constexpr (std::is_same_v<T, step::Drag>) return spaced("drag", v.x1, v.y1, v.x2, v.y2);
        else if constexpr (std::is_same_v<T, step::Scroll>) return spaced("scroll", v.x, v.y, v.dx, v.dy);
        else if constexpr (std::is_same_v<T, step::Type>) return "type " + quote_line_text(v.text);
        else if constexpr (std::is_same_v<T, step::Press>) {
          std::string out = "press ";
          // The plus sign goes between keys: control and c give "press control+c".
          for (std::size_t i = 0; i < v.keys.size(); ++i) out += (i ? "+" : "") + v.keys[i];
          return out;
        } else if constexpr (std::is_same_v<T, step::Hold>) return "hold " + v.key;
        else if constexpr (std::is_same_v<T, step::Release>) return "release " + v.key;
        else if constexpr (std::is_same_v<T, step::HoldMouse>) return spaced("hold mouse", button_name(v.button));
        else if constexpr (std::is_same_v<T, step::ReleaseMouse>)
          return spaced("release mouse", button_name(v.button));
        else if constexpr (std::is_same_v<T, step::ReleaseAll>) return "release all";
        else if constexpr (std::is_same_v<T, step::Wait>) return spaced("wait", v.ms);
        else if constexpr (std::is_same_v<T, step::Open>) return "open " + quote_line_text(v.target);
        else if constexpr (std::is_same_v<T, step::Point>) return spaced("point", v.x, v.y) + named(v.label);
        else if constexpr (std::is_same_v<T, step::Say>) return "say " + quote_line_text(v.text);
        else if constexpr (std::is_same_v<T, step::Note>) return "note " + quote_line_text(v.text);
        else return "done " + quote_line_text(v.text);
      },
      s);
}

std::optional<std::string> wait_or_interrupt(RunState& state, std::uint64_t ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
    if (auto word = interrupted(state)) return word;
    // Sleeps at most 15 ms at a time, so a stop or pause is noticed soon even in a long wait; 40
    // ms is slept as roughly 15, 15 and 10.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, 15ms));
  }
  // Checked once more at the deadline, which also makes a wait of 0 ms report an interruption.
  return interrupted(state);
}

Result<> release_held(RunState& state, ScreenHands& hands, std::vector<MouseButton>& buttons) {
  state.acting = true;
  std::vector<std::string> keys;
  {
    std::lock_guard hold(state.held_lock);
    // The list is taken whole under the lock and worked through outside it, so the lock is not
    // held during input calls.
    keys.swap(state.held_keys);
  }
  Result<> last;
  // Tries each release a second time. One that fails twice does not keep the others from being let
  // go; its error is returned unless a later one replaces it.
  auto twice = [&](auto&& release) {
    if (release()) return;
    if (auto again = release(); !again) last = again;
  };
  // The last key down comes up first, and the buttons follow after the keys.
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) twice([&] { return hands.key(*k, false); });
  for (auto b = buttons.rbegin(); b != buttons.rend(); ++b) twice([&] { return hands.button(*b, false); });
  buttons.clear();
  state.done_acting();
  return last;
}

// Writes straight to the report without the show hook, so these lines are not announced one by
// one.
void mark_not_run(RunReport& report, std::span<const ParsedLine> rest, std::string end) {
  for (const auto& line : rest) report.results.push_back({line.text, {Kind::not_run, {}, {}}});
  report.end = std::move(end);
}

RunReport run_screen_lines(const RunContext& context, const std::vector<ParsedLine>& lines, ScreenHands& hands,
                           const AskHook& ask, const ShowHook& show) {
  RunReport report;
  RunState& s = *context.state;
  std::vector<MouseButton> buttons;
  const bool drive = context.mode == ScreenMode::Drive;
  const bool guide = context.mode == ScreenMode::Guide;
  const GateContext gate{context.goal, context.system_keys, nullptr, context.focused_class};
  auto add = [&](std::string line, StepOutcome outcome) {
    // The hook runs first because the next line moves both values away.
    if (show) show(line, outcome);
    report.results.push_back({std::move(line), std::move(outcome)});
  };
  std::span<const ParsedLine> all(lines);

  for (std::size_t i = 0; i < lines.size(); ++i) {
    const ParsedLine& line = lines[i];
    auto rest = [&](std::size_t from) { return all.subspan(std::min(from, all.size())); };
    if (!line.step) {
      add(line.text, {Kind::not_understood, {}, line.error});
      // Drive stops here because the lines after it may build on the one that was not understood;
      // the other modes act on nothing and go on.
      if (drive) {
        mark_not_run(report, rest(i + 1), "bad");
        break;
      }
      continue;
    }
    const ScreenStep& st = *line.step;
    std::string text = step_text(st);
    // Collected before the mode and gate are looked at, so the words reach the report even in a
    // dry run or when the step is then not carried out.
    if (auto* say = std::get_if<step::Say>(&st)) report.says.push_back(say->text);
    if (auto* note = std::get_if<step::Note>(&st)) report.notes.push_back(note->text);
    if (auto* done = std::get_if<step::Done>(&st)) report.done = done->text;
    GateVerdict verdict = gate_step(st, gate);

    if (!drive && !guide) {
      add(text, {Kind::would, verdict, {}});
      continue;
    }
    if (guide) {
      if (auto* w = std::get_if<step::Wait>(&st)) {
        if (auto word = wait_or_interrupt(s, w->ms)) {
          // Starts at i, because the interrupted wait has no result yet. Where a line has already
          // been added, the rest starts at i + 1, so each line is reported once.
          mark_not_run(report, rest(i), *word);
          break;
        }
        add(text, {Kind::done, {}, {}});
      } else if (std::holds_alternative<step::Point>(st)) {
        add(text, {Kind::shown, {}, {}});
      } else if (!acts(st)) {
        add(text, {Kind::done, {}, {}});
      } else {
        add(text, {Kind::not_done, {}, guide_never_acts});
        mark_not_run(report, rest(i + 1), "guide");
        break;
      }
      continue;
    }

    if (auto word = interrupted(s)) {
      mark_not_run(report, rest(i), *word);
      break;
    }
    if (verdict.kind == GateKind::refuse) {
      add(text, {Kind::refused, {}, verdict.reason});
      mark_not_run(report, rest(i + 1), "denied");
      break;
    }
    if (verdict.kind == GateKind::ask) {
      s.asking = true;
      // Without a hook to ask, the answer is no.
      bool yes = ask ? ask(line, verdict.reason) : false;
      s.asking = false;
      // Input seen while the question was open must not pause the run at the check below. A halt
      // or stop is left standing and still ends it.
      s.touched = false;
      if (s.stopped) {
        mark_not_run(report, rest(i), "stopped");
        break;
      }
      if (!yes) {
        add(text, {Kind::not_done, {}, verdict.reason});
        mark_not_run(report, rest(i + 1), "refused");
        break;
      }
    }
    // Checked again because a halt may have come in while the question was open.
    if (auto word = interrupted(s)) {
      mark_not_run(report, rest(i), *word);
      break;
    }
    // Set before the first input and kept through the short sleep after the step, so input that
    // arrives a little late still falls within the acting time.
    s.acting = true;
    Driver driver(context, hands, buttons);
    Result<> r = std::visit(driver, st);
    sleep_paced(s, 30ms);
    s.done_acting();
    if (!r) {
      const std::string& e = r.error();
      // These words come from an interrupted wait, so the line counts as not run rather than
      // failed.
      if (e == "paused" || e == "stopped") {
        mark_not_run(report, rest(i), e);
      } else if (e.starts_with(ours_prefix)) {
        add(text, {Kind::refused, {}, e.substr(ours_prefix.size())});
        mark_not_run(report, rest(i + 1), "ours");
      } else {
        add(text, {Kind::failed, {}, e});
        mark_not_run(report, rest(i + 1), "failed");
      }
      break;
    }
    add(text, {Kind::done, {}, {}});
    // The pause between steps can be interrupted too; the step itself is already reported as done,
    // so only the lines after it are marked.
    if (acts(st) && s.pace != 0) {
      if (auto word = wait_or_interrupt(s, s.pace)) {
        mark_not_run(report, rest(i + 1), *word);
        break;
      }
    }
  }
  // Every way out of the loop is a break, so this runs after a stop or failure as well. Its own
  // error is dropped and does not change the report.
  if (drive) (void)release_held(s, hands, buttons);
  return report;
}

}  // namespace corvella::screen
