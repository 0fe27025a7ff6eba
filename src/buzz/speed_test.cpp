/*
 * Measures chosen models on a fixed set of pictures with a known target box, and saves the
 * results. buzz_speed_test takes the run lock, then goes model by model and case by case, one step
 * at a time, using the same hooks and text collector as a normal step but running no command line
 * on the screen. answer_right judges the point in the answer, best_row ranks the finished rows,
 * and test_results_json shapes them for the settings. A step that fails or runs out of time costs
 * the model that case, while a missing or unreadable picture ends the whole test with nothing
 * saved.
 */
#include "buzz/speed_test.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <mutex>

#include "buzz/buzz_models.h"
#include "buzz/model_step.h"
#include "buzz/test_screens.h"
#include "core/app_state.h"
#include "core/commands.h"
#include "core/runtime.h"
#include "screen/image.h"
#include "screen/replies.h"
#include "store/store.h"
#include "util/oneshot.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb/stb_image.h>

#include "util/asio_frames.h"

namespace corvella::buzz {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Must equal the number of entries in cases_text. With a sixth case and this still at 5, the plan
// would announce too few messages and no row could be perfect.
constexpr std::uint64_t task_count = 5;

// A box is left, top, right, bottom, in the coordinates that line_point reads from an answer. An
// `image` that no test screen bears ends the test with missing_text.
constexpr const char* cases_text = R"([
  {"image": "settings", "ask": "Click the Save button.", "box": [1040, 620, 1220, 684]},
  {"image": "settings", "ask": "Open the Privacy section in the left list.", "box": [20, 300, 280, 356]},
  {"image": "browser", "ask": "Click the search box.", "box": [300, 340, 880, 410]},
  {"image": "browser", "ask": "Click the Sign in link.", "box": [1100, 90, 1240, 140]},
  {"image": "files", "ask": "Open the file named report.pdf.", "box": [0, 280, 1280, 360]}
])";

constexpr const char* pick_one_text = "Pick at least one model to test";
constexpr const char* busy_text = "Buzz is already working in another chat. Stop it there first.";
constexpr const char* missing_text = "A test screen is missing";

// Gives nothing unless the list holds exactly four whole numbers; a fraction such as 10.5 is
// refused, and answer_right then counts the case as wrong.
std::optional<std::array<std::int64_t, 4>> read_box(const json::value* box) {
  const json::array* list = box ? box->if_array() : nullptr;
  if (!list || list->size() != 4) return std::nullopt;
  std::array<std::int64_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    const json::value& v = (*list)[i];
    // The parser may hold a number as unsigned; one too large for int64 is refused below instead
    // of wrapping to a negative edge.
    if (v.is_int64()) out[i] = v.get_int64();
    else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) out[i] = static_cast<std::int64_t>(v.get_uint64());
    else return std::nullopt;
  }
  return out;
}

std::uint64_t ms_since(Clock::time_point start) {
  auto gone = Clock::now() - start;
  // A negative count cast to unsigned would become an enormous time.
  if (gone.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(gone).count());
}

// The model's step in a task of its own, whose end is the box's value whoever still waits for it.
asio::awaitable<void> run_step(BuzzModelHooks hooks, std::shared_ptr<App> app, BuzzModel model, std::string message,
                               std::string picture, std::string run_name, BuzzNews collect,
                               OneShotRef<Result<>> done) {
  Result<> result = fail("Buzz's model cannot start here");
  try {
    if (hooks.step) {
      auto stepping = hooks.step(std::move(app), std::move(model), std::move(message), std::move(picture),
                                 std::move(run_name), std::move(collect));
      result = co_await std::move(stepping);
    }
  } catch (const std::exception& e) {
    result = fail(std::string("Buzz's model stopped on a fault: ") + e.what());
  }
  // Sets the result after a caught exception too, so the waiting test sees the fault at once
  // instead of running into its time limit.
  done->set(std::move(result));
}

// The built-in pictures never change, so each is prepared once for the whole run of the program.
Result<std::string> prepared_screen(const TestScreen& screen) {
  static std::mutex lock;
  static std::map<std::string, std::string, std::less<>> made;
  {
    std::lock_guard hold(lock);
    if (auto it = made.find(screen.name); it != made.end()) return it->second;
  }
  // Made without the lock, so a slow picture does not hold up others. Two callers may prepare the
  // same one; emplace then keeps the first. A failure is not stored and is tried again next time.
  Result<std::string> jpeg = prepared_picture(screen.png);
  if (jpeg) {
    std::lock_guard hold(lock);
    made.emplace(std::string(screen.name), *jpeg);
  }
  return jpeg;
}

template <class F>
asio::awaitable<std::invoke_result_t<F>> off_the_loop(Runtime* runtime, F work) {
  // Without a runtime the work runs right here and blocks the caller until it is done.
  if (!runtime) co_return work();
  auto running = runtime->run_blocking(std::move(work));
  co_return co_await std::move(running);
}

}  // namespace

Result<std::string> prepared_picture(std::string_view png) {
  int w = 0, h = 0, channels = 0;
  // The final 4 makes the decoder give four bytes a pixel whatever the PNG holds, which is what
  // the size of the copy below relies on; `channels` only reports the file's own count.
  stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), static_cast<int>(png.size()),
                                          &w, &h, &channels, 4);
  if (!pixels) return fail(std::string(stbi_failure_reason()));
  screen::Picture rgba{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                       std::vector<std::uint8_t>(pixels, pixels + static_cast<std::size_t>(w) * h * 4)};
  stbi_image_free(pixels);
  // The same scaling as for a real look, so the models are tested at the picture size they get in
  // use.
  auto [sw, sh] = screen::shown_size(rgba.width, rgba.height);
  if (sw != rgba.width || sh != rgba.height) rgba = screen::resized(rgba, sw, sh);
  return screen::jpeg_of(rgba);
}

std::vector<BuzzTestCase> buzz_test_cases() {
  std::vector<BuzzTestCase> cases;
  auto parsed = parse_json(cases_text);
  const json::array* list = parsed ? parsed->if_array() : nullptr;
  if (!list) return cases;
  for (const auto& item : *list) {
    // A missing member becomes an empty text or no box, so a faulty entry still takes its place in
    // the list and the case numbers do not shift.
    cases.push_back(BuzzTestCase{std::string(text_member(item, "image").value_or("")),
                                 std::string(text_member(item, "ask").value_or("")), read_box(member(item, "box"))});
  }
  return cases;
}

bool answer_right(std::string_view answer, const std::optional<std::array<std::int64_t, 4>>& box) {
  auto line = screen::pick_command_line(answer, true);
  if (!line || !box) return false;
  auto point = screen::line_point(*line);
  if (!point) return false;
  const auto [x1, y1, x2, y2] = *box;
  // The edges belong to the box: for 1040, 620, 1220, 684 the point (1220, 684) is right and
  // (1221, 650) is wrong.
  return x1 <= point->first && point->first <= x2 && y1 <= point->second && point->second <= y2;
}

// More right answers win, then the smaller first_ms, then the smaller total_ms; on a full tie the
// earlier row stays. With 4 right each, 2500 ms to first lines and 9900 in total beats 3000 and
// 9000, because the total is not reached.
std::optional<std::size_t> best_row(const std::vector<BuzzTestRow>& rows) {
  if (rows.empty()) return std::nullopt;
  std::size_t best = 0;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const BuzzTestRow& a = rows[i];
    const BuzzTestRow& b = rows[best];
    if (a.right != b.right) {
      if (a.right > b.right) best = i;
    } else if (a.first_ms != b.first_ms) {
      if (a.first_ms < b.first_ms) best = i;
    } else if (a.total_ms < b.total_ms) {
      best = i;
    }
  }
  // A model that got nothing right is no winner, however fast: the earlier choice stays.
  if (rows[best].right == 0) return std::nullopt;
  return best;
}

json::value test_results_json(const std::vector<BuzzTestRow>& rows) {
  json::array list;
  for (const auto& row : rows) {
    json::array ok;
    for (bool b : row.ok) ok.emplace_back(b);
    list.push_back(json::object{{"id", row.id},
                                {"name", row.name},
                                {"ok", std::move(ok)},
                                {"right", row.right},
                                {"firstMs", row.first_ms},
                                {"totalMs", row.total_ms}});
  }
  auto best = best_row(rows);
  // Speaks of the best row alone, and needs both five cases run and five right.
  const bool perfect = best && rows[*best].right == task_count && rows[*best].ok.size() == task_count;
  json::object out;
  out["rows"] = std::move(list);
  out["best"] = best ? json::value(rows[*best].id) : json::value(nullptr);
  out["perfect"] = perfect;
  return out;
}

json::value buzz_test_plan_json(App& app, const std::vector<std::string>& ids) {
  std::vector<BuzzModel> chosen = buzz_test_models(app, ids);
  json::array names;
  for (const auto& m : chosen) names.emplace_back(m.name);
  json::object out;
  out["models"] = chosen.size();
  out["tasks"] = task_count;
  // One message for each model and case: three models make 15.
  out["messages"] = chosen.size() * task_count;
  out["names"] = std::move(names);
  return out;
}

asio::awaitable<Result<json::value>> buzz_speed_test(std::shared_ptr<App> app, std::vector<std::string> ids,
                                                     SpeedTestLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<BuzzModel> chosen = buzz_test_models(*app, ids);
  std::vector<BuzzTestCase> cases = buzz_test_cases();
  if (chosen.empty()) co_return fail(pick_one_text);
  // Held across all models. Any return below, failures included, frees it as `held` is destroyed.
  std::optional<BuzzRunLock> held = BuzzRunLock::take();
  if (!held) co_return fail(busy_text);

  // One copy for the whole test, so all models are measured through the same hooks.
  const BuzzModelHooks hooks = buzz_model_hooks();
  std::vector<BuzzTestRow> rows;
  for (std::size_t m = 0; m < chosen.size(); ++m) {
    const BuzzModel& model = chosen[m];
    if (hooks.warm) {
      try {
        auto warming = hooks.warm(app, model);
        // The result is dropped on purpose: a warm-up that reports a failure is passed over just
        // like one that throws.
        co_await std::move(warming);
      } catch (const std::exception&) {
        // The warm-up only saves time; a step that needs the process starts it itself.
      }
    }
    BuzzTestRow row{model.id, model.name, {}, 0, 0, 0};
    for (std::size_t c = 0; c < cases.size(); ++c) {
      const BuzzTestCase& test = cases[c];
      // Kept in a local variable because `screen` is an iterator into it and is still used by the
      // work awaited below.
      auto screens = test_screens();
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      auto screen = std::find_if(screens.begin(), screens.end(), [&](const TestScreen& s) { return s.name == test.image; });
      if (screen == screens.end()) co_return fail(missing_text);
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      auto preparing = off_the_loop(app->runtime, [screen] { return prepared_screen(*screen); });
      Result<std::string> picture = co_await std::move(preparing);
      if (!picture) co_return fail(picture.error());
      std::string message = "NEW TASK, forget any earlier screen. Task " + std::to_string(c + 1) + ": " + test.ask;
      // Names the turn for the stop hook; "test-0-2" is the first model's third case.
      std::string run_name = "test-" + std::to_string(m) + "-" + std::to_string(c);

      // Started after the picture is ready, so preparing it does not count against the model,
      // least of all the first one tested.
      const Clock::time_point start = Clock::now();
      auto stream = std::make_shared<StepStream>();
      auto done = make_one_shot<Result<>>();
      asio::co_spawn(ex,
                     run_step(hooks, app, model, std::move(message), std::move(*picture), run_name,
                              collect_step_text(stream, start), done),
                     asio::detached);
      auto racing = first_ready({done}, limits.step);
      std::optional<std::size_t> ended = co_await std::move(racing);
      Result<> outcome = fail(model.name + " took too long");
      if (ended) {
        outcome = done->peek().value_or(fail("Buzz's model did not answer"));
      } else {
        // Stopping and waiting gives the late turn time to end before the next one is asked. The
        // outcome stays "took too long" even when the model finishes during this wait.
        if (hooks.stop) hooks.stop(*app, run_name);
        auto winding = first_ready({done}, limits.wind_down);
        co_await std::move(winding);
      }
      const std::uint64_t total = ms_since(start);
      if (!outcome) {
        // Adds to neither time, so first_ms and total_ms are sums over the steps that ended
        // without a failure, whether right or wrong.
        row.ok.push_back(false);
        continue;
      }
      std::string text;
      // When no line was complete while streaming, the whole time stands in: a step of 4200 ms
      // then adds 4200 to both sums.
      std::uint64_t first = total;
      {
        std::lock_guard hold(stream->lock);
        text = stream->text;
        if (stream->line_seen) first = stream->line_ms;
      }
      const bool right = answer_right(text, test.box);
      row.ok.push_back(right);
      if (right) ++row.right;
      row.first_ms += first;
      row.total_ms += total;
    }
    rows.push_back(std::move(row));
  }

  json::value results = test_results_json(rows);
  auto best = best_row(rows);
  if (!app->store) co_return fail("Could not save: no data folder");
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  auto saved = change_section(*app->store, "settings", [&](json::object& settings) {
    // Written only when there is a winner, while the results below replace the old ones even when
    // no model got anything right.
    if (best) settings["buzz_winner"] = rows[*best].id;
    settings["buzz_results"] = results;
    return true;
  });
  if (!saved) co_return fail(saved.error());
  held.reset();
  co_return buzz_models_json(*app);
}

Result<json::value> buzz_test_plan(Context& ctx) { return buzz_test_plan_json(*ctx.state<App>(), ctx.texts("ids")); }

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task keeps the Context
asio::awaitable<Result<json::value>> buzz_test_run(Context& ctx) {
  // Leaves the limits at their defaults.
  auto running = buzz_speed_test(ctx.state<App>(), ctx.texts("ids"));
  co_return co_await std::move(running);
}

}  // namespace corvella::buzz
