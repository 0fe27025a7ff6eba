/*
 * Runs a task on the screen in rounds: look at the pane's screen, ask the model for the next step,
 * run it, and stop on a final answer, a failure, a switch by the user or the step limit. buzz_loop
 * drives the rounds; step_message writes the model's prompt, read_answer turns the reply into
 * lines to run or an ending, and read_run_result records what happened and decides whether to go
 * on. They share one BuzzOutcome, whose steps go back into the next prompt. A process-wide flag
 * lets one run work at a time, and each run holds an entry among the panes' running answers until
 * it ends.
 */
#include "buzz/buzz.h"

#include <atomic>
#include <exception>
#include <mutex>

#include "buzz/look.h"
#include "buzz/loop.h"
#include "buzz/model_step.h"
#include "core/app_state.h"
#include "screen/language.h"
#include "screen/replies.h"
#include "store/chat_folder.h"
#include "tools/pane_tools.h"
#include "tools/pictures.h"
#include "util/text.h"
#include "voice/talkback.h"

#include "util/asio_frames.h"

namespace corvella::buzz {

namespace {

namespace asio = boost::asio;
using screen::ScreenMode;

// The most rounds in one run; each costs one look and one question to the model.
constexpr std::size_t step_limit = 8;
// The most lines taken from one Guide reply; read_answer leaves the rest unread.
constexpr std::size_t guide_lines = 6;
// Caps a reply that holds no command and is shown to the user as it is.
constexpr std::size_t prose_chars = 1500;

constexpr const char* busy_text = "Buzz is already working in another chat. Stop it there first.";
constexpr const char* answering_text = "This chat is still answering";
constexpr const char* switched_off_text = "Buzz was switched off.";
constexpr const char* back_to_dry_text = "You stopped Buzz. This chat is back to Dry run.";
constexpr const char* mode_changed_text = "The mode was changed, so Buzz stopped. Tell it to go on if you want.";
constexpr const char* no_step_text = "Buzz's model did not answer with a step.";
constexpr const char* dry_run_tail = "This was a dry run, so nothing was done.";
// Stands between a line and its result in a run's report. It must match the report's text, spaces
// included, or read_run_result finds no reason to pass back to the model.
constexpr const char* arrow = "  ->  ";

// The model is told this because the next look will show the same screen, which would otherwise
// seem to say that its step had failed.
constexpr const char* dry_text =
    "\nDry run: nothing really happens, so the screen stays the same. Give the next line as if the ones before it "
    "worked.";
constexpr const char* dry_say_text =
    "\nAfter the command add a second line: say \"...\", one short plain sentence, at most 15 words, with what you "
    "would do, like \"I would open Settings\", or what you found. No second line after done.";
constexpr const char* guide_text =
    "\nGuide mode: you may not act. Reply with two lines: point X Y \"what it is\" and say \"what to do there\".";
constexpr const char* drive_say_text =
    "\nAfter the command add a second line: say \"...\", one short plain sentence in the first person, at most 15 "
    "words, with what you are doing, like \"Opening Settings\", or what you found, like \"The file is 3 GB\". No "
    "second line after done.";
constexpr const char* spoken_text =
    "\nYour words are spoken to the user: plain words, done at most 40 words, and never a password, key or code. "
    "When only the user can go on, such as a sign-in, reply done \"I need you to ...\".";

// How a run ends for one outcome word: the text to show and the words to speak. Empty spoken words
// mean that there is nothing to say aloud.
struct Ending {
  const char* word;
  const char* text;
  const char* spoken;
};
// Each word is compared exactly with the run's outcome. An outcome that is not in this table does
// not end the run.
constexpr Ending endings[] = {
    {"paused", "You used the mouse or keyboard, so Buzz paused. Tell it when it may go on.",
     "You used the mouse or keyboard, so I paused. Tell me when I may go on."},
    {"denied", "Corvella's safety rules do not allow that step, so Buzz stopped.",
     "The safety rules do not allow that step, so I stopped."},
    {"not allowed", "You did not allow Buzz to use your mouse and keyboard. Nothing was done.", "Okay. I did nothing."},
    {"stopped", "You stopped Buzz. This chat is back to Dry run.", ""},
    {"refused", "You said no, so Buzz stopped there.", "Okay, I stopped there."},
};

// True while a run is on, in whatever chat. BuzzRunLock alone sets and clears it.
std::atomic<bool> run_held{false};

// Guards the function returned by stand_in, which is empty unless set_buzz_loop_for_tests has put
// one there.
std::mutex loop_lock;
BuzzLoopFn& stand_in() {
  static BuzzLoopFn loop;
  return loop;
}

bool ends_a_sentence(std::string_view text, std::string_view marks) {
  return !text.empty() && marks.find(text.back()) != std::string_view::npos;
}

// Why the run must end now that the pane's screen help or mode is no longer what it started with.
std::optional<std::string> stop_reason(std::string_view pane, ScreenMode start) {
  // Asked first, since with the screen help off the mode no longer matters.
  if (!screen::screen_on(pane)) return std::string(switched_off_text);
  ScreenMode now = screen::screen_mode(pane);
  if (now == start) return std::nullopt;
  // Going from Drive to Dry run is read as the user's stop. Any other switch, such as Drive to
  // Guide, gets the general text.
  return std::string(now == ScreenMode::DryRun && start == ScreenMode::Drive ? back_to_dry_text : mode_changed_text);
}

// Takes the outcome by value and hands it back with new words, so the steps and reports gathered
// so far are kept.
BuzzOutcome ended(BuzzOutcome out, std::string text, std::string spoken) {
  out.text = std::move(text);
  out.spoken = std::move(spoken);
  return out;
}

// Without a talk_back object, both of these answer false.
bool talk_on(App& app) { return app.talk_back && voice::talk_on(*app.talk_back); }
bool talk_or_captions_on(App& app) { return app.talk_back && voice::talk_or_captions_on(*app.talk_back); }

// The run's entry in the running answers, from its start to its end.
struct RunEntry {
  hub::ToolStateRef tools;
  std::string pane;
  hub::TurnRef turn;
  RunEntry(hub::ToolStateRef t, std::string p) : tools(std::move(t)), pane(std::move(p)) {}
  // Not copied, because each copy's destructor would try to remove the same entry.
  RunEntry(const RunEntry&) = delete;
  RunEntry& operator=(const RunEntry&) = delete;
  ~RunEntry() {
    // The turn is still null when buzz_loop left before finding its entry; there is then nothing
    // of this run to remove.
    if (!turn) return;
    bool ours = false;
    {
      std::lock_guard hold(tools->panes_lock);
      auto it = tools->panes.find(pane);
      // Compares the turn itself, not just the pane, as another answer may now stand under the
      // same name.
      ours = it != tools->panes.end() && it->second == turn;
    }
    // A stop has removed it already; an answer that started since then keeps its own.
    if (ours) tools::forget_pane_tools(*tools, pane);
  }
};

// Marked done at once, as the look is over when this is made. buzz_loop adds the picture
// afterwards if it could be stored.
json::value look_step(App& app, const BuzzLook& look) {
  json::object step{{"id", tools::next_step_id(*app.tools)},
                    {"kind", "look"},
                    {"text", look.kind == BuzzLook::Kind::unchanged ? "the screen: no change" : "the screen"},
                    {"done", true}};
  return step;
}

}  // namespace

std::optional<BuzzRunLock> BuzzRunLock::take() {
  bool free = false;
  // The test and the change are one atomic step, so of two callers at the same moment just one
  // gets the lock and the other gets nothing.
  if (!run_held.compare_exchange_strong(free, true)) return std::nullopt;
  return BuzzRunLock();
}

BuzzRunLock::~BuzzRunLock() {
  // An object that does not hold the flag must leave it alone, or it would free a run that is
  // still going.
  if (held_) run_held.store(false);
}

// Wraps each item with its pane so that the receiver can tell whose news it is. With an empty emit
// the items are dropped.
BuzzNews buzz_news_sink(std::string pane, BuzzNews emit) {
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  return [pane = std::move(pane), emit = std::move(emit)](const json::value& item) {
    if (emit) emit(json::object{{"pane", pane}, {"news", item}});
  };
}

// Builds the prompt in a fixed order: the task, the mode's rules, the earlier chat, the steps
// done, and last a note on the screen.
std::string step_message(const StepMessage& m) {
  std::string out = m.first ? "NEW TASK, forget any earlier screen. " : "";
  out += "Task: ";
  out += m.task;
  switch (m.mode) {
    // Guide asks for a say line whether or not talk is on, since those words are its answer; talk
    // adds only the rules for spoken words.
    case ScreenMode::Guide:
      out += guide_text;
      if (m.talk) out += spoken_text;
      break;
    case ScreenMode::Drive:
      // Without talk, Drive gets no extra rules here.
      if (m.talk) {
        out += drive_say_text;
        out += spoken_text;
      }
      break;
    // Covers Dry run and a mode that was never set.
    default:
      out += dry_text;
      if (m.talk) {
        out += dry_say_text;
        out += spoken_text;
      }
  }
  if (!m.earlier.empty()) {
    out += "\nEarlier in this chat:\n";
    out += m.earlier;
  }
  // The pointer may be null. The steps carry their numbers already, put there by read_run_result.
  if (m.steps && !m.steps->empty()) {
    out += "\nDone so far:\n";
    for (std::size_t i = 0; i < m.steps->size(); ++i) {
      if (i > 0) out += "\n";
      out += (*m.steps)[i];
    }
  }
  if (m.unchanged) {
    out += "\nThe screen looks the same as before.";
  } else if (m.at) {
    // The model sees a cut-out but must answer for the whole picture: with the corner at X 400 Y
    // 300, something at 50, 20 in the cut-out is X 450 Y 320.
    out += "\nOnly the part that changed is shown: its top left corner is at X " + std::to_string(m.at->first) +
           " Y " + std::to_string(m.at->second) + " of the full picture. X Y in your command are for the full picture.";
  }
  return out;
}

// Returns the lines to run, or nothing when the reply ends the run; in that case the text and
// spoken words are already in `out`.
std::optional<AnswerLines> read_answer(std::string_view answer, ScreenMode start, BuzzOutcome& out) {
  auto line = screen::pick_command_line(answer, true);
  if (!line) {
    // A reply without a command is shown as plain words, cut to length, and `finished` stays as it
    // was. An empty reply gets a fixed sentence.
    std::string text(first_chars(trim_white_space(answer), prose_chars));
    if (text.empty()) text = no_step_text;
    out.text = text;
    out.spoken = std::move(text);
    return std::nullopt;
  }
  // Words from parse_one_step mean that the model is done. They may be empty: the text then stays
  // empty, but "Done." is spoken.
  if (auto words = screen::parse_one_step(*line)) {
    out.text = *words;
    out.spoken = words->empty() ? std::string("Done.") : *words;
    // The reminder is added only when steps were tried. "It is open" becomes "It is open. This was
    // a dry run, so nothing was done."; words that already end in a mark get just the space.
    if (start == ScreenMode::DryRun && !out.steps.empty())
      out.spoken += ends_a_sentence(out.spoken, ".!?") ? std::string(" ") + dry_run_tail : std::string(". ") + dry_run_tail;
    out.finished = true;
    return std::nullopt;
  }
  // Outside Guide, a round runs just what pick_command_line gave.
  if (start != ScreenMode::Guide) return AnswerLines{std::move(*line)};
  std::string lines;
  std::size_t count = 0;
  screen::ReplyLines reply(answer);
  while (count < guide_lines) {
    auto next = screen::next_command_line(reply);
    if (!next) break;
    // A done line among Guide's lines is skipped and does not count toward the limit.
    if (screen::parse_one_step(*next)) continue;
    if (count++ > 0) lines += "\n";
    lines += *next;
  }
  return AnswerLines{std::move(lines)};
}

// Returns nothing when the loop should go on, or the result that ends it. An error or a stop comes
// before everything else, so a step cut short that way is not recorded.
std::optional<BuzzResult> read_run_result(const screen::ScreenDoResult& run, bool cancelled, std::size_t index,
                                          std::string_view line, ScreenMode start, BuzzOutcome& out) {
  if (!run) return BuzzFailure{run.error(), true};
  if (cancelled) return BuzzFailure{"Stopped", true};
  const std::optional<std::string>& word = run->outcome;
  std::string note;
  // After these outcomes the run may go on, so the reason is noted beside the step for the model
  // to read in its next prompt. For index 2, a report row "click 5 5  ->  FAILED: no window" gives
  // "3. click 5 5  (FAILED: no window)".
  if (word && (*word == "bad" || *word == "ours" || *word == "guide" || *word == "failed")) {
    std::string_view report = run->report;
    while (!report.empty()) {
      std::size_t end = report.find('\n');
      // With no line break left, `end` is npos and the row is all that remains. The first row with
      // an arrow ends the search.
      std::string_view row = report.substr(0, end);
      if (auto at = row.find(arrow); at != std::string_view::npos) {
        note = "  (" + std::string(row.substr(at + std::string_view(arrow).size())) + ")";
        break;
      }
      if (end == std::string_view::npos) break;
      report.remove_prefix(end + 1);
    }
  }
  // Recorded before the endings are checked, so the step that ends a run is in its list too.
  out.steps.push_back(std::to_string(index + 1) + ". " + std::string(line) + note);
  out.reports.push_back(run->report);
  if (word) {
    for (const auto& e : endings)
      if (*word == e.word) return ended(std::move(out), e.text, e.spoken);
    // Any other outcome word goes on to another round, in Guide as well, so the model can try
    // again.
    return std::nullopt;
  }
  // No word means that nothing stood in the way. Drive and Dry run then go on, while Guide is
  // finished, for its lines are the whole answer.
  if (start != ScreenMode::Guide) return std::nullopt;
  // Joins the point labels and say texts into sentences: a point "Save button" and a say "Click
  // it" give "Save button. Click it."
  std::string text;
  for (const auto& parsed : screen::parse_screen_lines(line, std::nullopt)) {
    if (!parsed.step) continue;
    std::string words;
    if (const auto* point = std::get_if<screen::step::Point>(&*parsed.step)) words = point->label;
    else if (const auto* say = std::get_if<screen::step::Say>(&*parsed.step)) words = say->text;
    else continue;
    words = std::string(trim_white_space(words));
    if (words.empty()) continue;
    if (!ends_a_sentence(words, ".!?:")) words += ".";
    if (!text.empty()) text += " ";
    text += words;
  }
  out.finished = true;
  return ended(std::move(out), text, text);
}

// The parameters are taken by value because the coroutine is suspended many times, and references
// to the caller's objects might not last that long.
asio::awaitable<BuzzResult> buzz_loop(std::string pane, std::string task, std::string earlier,
                                      std::shared_ptr<App> app, BuzzModel model, BuzzNews news) {
  BuzzLoopFn loop;
  {
    // The function is copied under the lock and called after it is released, so the lock is not
    // held across a co_await.
    std::lock_guard hold(loop_lock);
    loop = stand_in();
  }
  if (loop) co_return co_await loop(std::move(pane), std::move(task), std::move(earlier), std::move(model),
                                    std::move(news));

  // Lives in the coroutine's frame, so every way out of the run frees the flag.
  std::optional<BuzzRunLock> held = BuzzRunLock::take();
  if (!held) co_return BuzzFailure{busy_text, true};
  if (!app || !app->tools || !app->runtime) co_return BuzzFailure{"Buzz's model cannot start here", false};
  {
    std::lock_guard hold(app->tools->panes_lock);
    // A chat that is already answering keeps its entry; this is checked before anything is set up
    // under the pane's name.
    if (app->tools->panes.contains(pane)) co_return BuzzFailure{answering_text, true};
  }
  auto folder = engines::private_chat_folder();
  if (!folder) co_return BuzzFailure{folder.error(), false};
  // Made before the pane's tools are set up. Its turn is filled in just below, and from then on
  // each return removes the entry.
  RunEntry entry(app->tools, pane);
  tools::set_pane_tool_folder(*app->tools, pane, *folder, news);
  {
    std::lock_guard hold(app->tools->panes_lock);
    if (auto it = app->tools->panes.find(pane); it != app->tools->panes.end()) entry.turn = it->second;
  }
  if (!entry.turn) co_return BuzzFailure{answering_text, true};
  // Kept apart from the entry, because a stop removes the entry from the map while the run still
  // has to see the signal.
  const StopRef stop = entry.turn->stop;
  // The mode is fixed here for the whole run; stop_reason compares the current one with it.
  const ScreenMode start = screen::screen_mode(pane);
  const std::string run_name = "run-" + pane;
  // Starts as the ending for a run that uses up its rounds. Other endings write over the words but
  // keep the steps.
  BuzzOutcome out{"Buzz used all its steps. Tell it to go on if it is not finished.",
                  "I used all my steps. Tell me to go on if it is not finished.",
                  {},
                  {},
                  false};
  forget_buzz_look(pane);
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  auto send = [&news](const json::value& item) {
    if (news) news(item);
  };

  for (std::size_t counter = 0; counter < step_limit;) {
    const std::size_t index = counter++;
    // Catches a switch made since the last round, before another look is taken.
    if (auto reason = stop_reason(pane, start)) co_return ended(std::move(out), std::move(*reason), "");
    send(json::object{{"status", "Buzz is looking at the screen"}});
    if (talk_on(*app)) voice::wake_talk_voice(*app->talk_back);

    BuzzLook look;
    // An exception from the look becomes an ordinary failure, so it ends the run with a message
    // instead of leaving the coroutine.
    try {
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      auto looking = app->runtime->run_blocking([pane, whole = index == 0] { return buzz_look(pane, whole); });
      look = co_await std::move(looking);
    } catch (const std::exception& e) {
      look = BuzzLook{BuzzLook::Kind::failure, {}, std::nullopt, std::string("The look at the screen stopped: ") + e.what()};
    }
    if (look.kind == BuzzLook::Kind::failure) co_return BuzzFailure{std::move(look.failure), index != 0};

    json::value step = look_step(*app, look);
    if (look.kind == BuzzLook::Kind::picture) {
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      auto keeping = app->runtime->run_blocking([folder = app->tools->pictures_folder, bytes = look.jpeg] {
        return tools::store_picture_bytes(folder, bytes);
      });
      auto kept = co_await std::move(keeping);
      // A picture that could not be stored is left out of the step, and the run goes on.
      if (kept)
        step.as_object()["pics"] = json::array{json::object{{"name", "The screen"}, {"path", kept->path}}};
    }
    send(json::object{{"step", std::move(step)}});
    send(json::object{{"status", "Buzz is choosing the next step with " + model.name}});

    StepMessage message{index == 0, task,  start, talk_or_captions_on(*app), earlier, &out.steps,
                        look.kind == BuzzLook::Kind::unchanged, look.at};
    std::optional<std::string> picture;
    // With an unchanged screen no picture is sent; the prompt says so instead.
    if (look.kind == BuzzLook::Kind::picture) picture = std::move(look.jpeg);
    auto asking = ask_buzz_step(BuzzStepAsk{app, model, pane, task, start, run_name, step_message(message),
                                            std::move(picture), stop, {}});
    BuzzStepAnswer answer = co_await std::move(asking);

    // Read after the model has answered, as the user may have stopped the run or switched the mode
    // while it wrote.
    const bool cancelled = stop->signalled();
    std::optional<std::string> reason = stop_reason(pane, start);
    // Holds a place only: each path that reaches read_run_result has put a real result here.
    screen::ScreenDoResult run = fail("");
    std::string line;
    // Without a line run early, a switch made while the model wrote ends the run: an answer written for
    // Guide or Dry run is never run in the Drive the user switched to meanwhile.
    if (!answer.early && reason && !cancelled) co_return ended(std::move(out), std::move(*reason), "");
    // An early line has already been run, so its result is taken and not run again. If the answer
    // then failed, that error ends the run, except after a switch without a stop: the line is then
    // still recorded.
    if (answer.early) {
      if (!answer.answer && (cancelled || !reason)) co_return BuzzFailure{answer.answer.error(), true};
      run = std::move(answer.early->result);
      line = std::move(answer.early->line);
    } else if (!answer.answer) {
      co_return BuzzFailure{answer.answer.error(), index != 0};
    } else {
      auto lines = read_answer(*answer.answer, start, out);
      // read_answer has already put the final words in `out`.
      if (!lines) co_return std::move(out);
      line = std::move(lines->lines);
      auto running = screen::screen_do_for_buzz(app, pane, line, task);
      run = co_await std::move(running);
    }
    // The stop signal is read again, as it may have come while the line was running.
    if (auto end = read_run_result(run, stop->signalled(), index, line, start, out)) co_return std::move(*end);
  }
  // Reached only when the rounds are used up, so `out` still has its first words along with all
  // the steps.
  co_return std::move(out);
}

// An empty function brings the real loop back. A run that has already started is not affected,
// since it took its copy at the start.
void set_buzz_loop_for_tests(BuzzLoopFn loop) {
  std::lock_guard hold(loop_lock);
  stand_in() = std::move(loop);
}

}  // namespace corvella::buzz
