#pragma once
// Buzz's model speed test: candidate models answer the same five tasks on made-up screens as real Buzz
// steps; each answer is right when the line it would run points inside the asked-for box. The test times
// the first usable line and the whole answers, names the best model, saves it as the winner that "Auto"
// uses and keeps the results for the Buzz menu.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "buzz/buzz.h"
#include "util/json.h"
#include "util/result.h"

namespace corvella {
class Context;
}

namespace corvella::buzz {

struct BuzzTestCase {
  std::string image;
  std::string ask;
  std::optional<std::array<std::int64_t, 4>> box;  // x1, y1, x2, y2, both ends inside; none unless four integers
};

// The built-in cases, read from their JSON text; a text that does not parse gives none.
std::vector<BuzzTestCase> buzz_test_cases();

// A built-in picture as a model is sent it: decoded, scaled to at most 1280 on its longer side, JPEG at
// quality 70; the image library's message when it cannot be. Blocks.
Result<std::string> prepared_picture(std::string_view png);

// Whether a whole answer is right for the box: its line names a point of a move, click or double-click
// inside the box.
bool answer_right(std::string_view answer, const std::optional<std::array<std::int64_t, 4>>& box);

struct BuzzTestRow {
  std::string id;
  std::string name;
  std::vector<bool> ok;
  std::uint64_t right = 0;
  std::uint64_t first_ms = 0;
  std::uint64_t total_ms = 0;
};

// The best row's index: the most right, then the smaller firstMs, then the smaller totalMs, the earlier
// on a full tie; none without rows.
std::optional<std::size_t> best_row(const std::vector<BuzzTestRow>& rows);

// {rows, best, perfect}.
json::value test_results_json(const std::vector<BuzzTestRow>& rows);

// {models, tasks, messages, names} for the entries of Buzz's list with those ids.
json::value buzz_test_plan_json(App& app, const std::vector<std::string>& ids);

struct SpeedTestLimits {
  std::chrono::milliseconds step{90'000};      // from a step's start
  std::chrono::milliseconds wind_down{5'000};  // after a step was stopped at its limit
};

// The whole test; answers Buzz's model state record, or a failure text.
boost::asio::awaitable<Result<json::value>> buzz_speed_test(std::shared_ptr<App> app, std::vector<std::string> ids,
                                                            SpeedTestLimits limits = {});

// The commands `buzz_test_plan` {ids} and `buzz_test_run` {ids}.
Result<json::value> buzz_test_plan(Context& ctx);
boost::asio::awaitable<Result<json::value>> buzz_test_run(Context& ctx);

}  // namespace corvella::buzz
