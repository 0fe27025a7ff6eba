#include "burn/report.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <limits>

#include "burn/scan.h"
#include "core/app_state.h"
#include "tools/pool.h"

namespace corvella::burn {

namespace fs = std::filesystem;

namespace {

// t ± an hour, held at the ends of the range: stored samples may hold any 64-bit time.
std::int64_t hour_before(std::int64_t t) {
  return t < std::numeric_limits<std::int64_t>::min() + 3'600 ? std::numeric_limits<std::int64_t>::min() : t - 3'600;
}
std::int64_t hour_after(std::int64_t t) {
  return t > std::numeric_limits<std::int64_t>::max() - 3'600 ? std::numeric_limits<std::int64_t>::max() : t + 3'600;
}

}  // namespace

std::vector<ResetRecord> find_weekly_resets(std::vector<LimitSample> samples) {
  std::ranges::stable_sort(samples, {}, &LimitSample::t);
  std::vector<ResetRecord> found;
  if (samples.size() < 2) return found;
  std::int64_t planned = samples[0].resets;
  double highest = samples[0].used;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const LimitSample& s = samples[i];
    if (s.resets < hour_before(planned)) continue;  // an older window's sample, late
    if (s.resets <= hour_after(planned)) {
      planned = s.resets;
      highest = std::max(highest, s.used);
      continue;
    }
    // A later window: the old one reset. Below 2 % it was hardly used and no reset is worth showing.
    if (highest >= 2.0) {
      const bool early = s.t < hour_before(planned);
      if (!early || s.used < highest - 1.0) found.push_back({early ? s.t : planned, highest, early});
    }
    planned = s.resets;
    highest = s.used;
  }
  return found;
}

namespace {

std::int64_t at_of(const json::value& record) {
  const json::value* at = record.is_object() ? record.get_object().if_contains("at") : nullptr;
  if (!at) return 0;
  if (at->is_int64()) return at->get_int64();
  if (at->is_uint64() && at->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(at->get_uint64());
  return 0;
}

std::int64_t distance(std::int64_t a, std::int64_t b) {
  return a > b ? static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b))
               : static_cast<std::int64_t>(static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a));
}

json::object record_json(const ResetRecord& r) { return {{"at", r.at}, {"used", r.used}, {"early", r.early}}; }

// The samples stored by the plan usage look, or none when they do not read as a whole list.
std::vector<LimitSample> stored_samples(Store& store, std::string_view kind) {
  std::vector<LimitSample> out;
  auto limits = store_read(store, "limits");
  const json::value* list = limits ? member(*limits, kind) : nullptr;
  const auto* arr = list ? list->if_array() : nullptr;
  if (!arr) return out;
  for (const auto& item : *arr) {
    const auto* a = item.if_array();
    if (!a || a->size() != 3) return {};
    LimitSample s;
    const json::value &t = (*a)[0], &used = (*a)[1], &resets = (*a)[2];
    auto whole = [](const json::value& v, std::int64_t& to) {
      if (v.is_int64()) return to = v.get_int64(), true;
      if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return to = static_cast<std::int64_t>(v.get_uint64()), true;
      return false;
    };
    if (!whole(t, s.t) || !used.is_number() || !whole(resets, s.resets)) return {};
    s.used = used.to_number<double>();
    out.push_back(s);
  }
  return out;
}

}  // namespace

json::array merge_resets(json::array kept, const std::vector<ResetRecord>& found, std::int64_t now) {
  for (const ResetRecord& r : found) {
    const bool repeat = std::ranges::any_of(kept, [&](const json::value& k) { return distance(at_of(k), r.at) < 3'600; });
    if (!repeat) kept.push_back(record_json(r));
  }
  const std::int64_t oldest = now - resets_kept_seconds;
  json::array out;
  for (auto& k : kept)
    if (at_of(k) > oldest) out.push_back(std::move(k));
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, {}, [&](std::size_t i) { return at_of(out[i]); });
  json::array sorted;
  sorted.reserve(out.size());
  for (std::size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

Result<json::value> burn_report(App& app, std::string_view kind) {
  // An unset HOME must not turn into the working folder, whose files are no agent's transcripts.
  const char* home = std::getenv("HOME");
  if (!home || !fs::path(home).is_absolute()) return fail(no_home);
  Store& store = *app.store;
  auto samples = stored_samples(store, kind);
  ScanResult scan = scan_cli_usage(app.seen_cache, kind, home, store, std::move(samples));

  json::array hours;
  hours.reserve(scan.hours.size());
  for (const HourSums& h : scan.hours) hours.push_back(json::array{h.hour, h.fresh, h.out, h.again});
  const auto found = find_weekly_resets(std::move(scan.samples));

  json::array merged;
  bool changed = false;
  (void)change_section(store, "resets", [&](json::object& section) {
    // Each kind's resets are a list; a section of another shape is copied aside once and started afresh
    // rather than written out again on every look.
    if (!std::ranges::all_of(section, [](const json::key_value_pair& e) { return e.value().is_array(); })) {
      if (!keep_aside(store, "resets")) return false;
      section = json::object();
    }
    json::array kept;
    if (const json::value* list = section.if_contains(kind); list && list->is_array()) kept = list->get_array();
    merged = merge_resets(std::move(kept), found, std::time(nullptr));
    section[kind] = merged;
    changed = true;
    return true;
  });
  // A section that could not even be read still gives this run's resets; a failed write is not reported.
  if (!changed) merged = merge_resets({}, found, std::time(nullptr));
  return json::object{{"now", scan.now}, {"hours", std::move(hours)}, {"resets", std::move(merged)}};
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> burn_command(Context& ctx) {
  const std::string& kind = ctx.text("kind");
  if (kind != "claude" && kind != "codex" && kind != "gemini") co_return fail(no_such_plan);
  auto app = ctx.state<App>();
  tools::BlockingPool pool;
  if (app->runtime)
    pool = [runtime = app->runtime](std::function<void()> work) { asio::post(runtime->blocking(), std::move(work)); };
  auto reporting = tools::on_blocking_pool<Result<json::value>>(
      std::move(pool),
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      [app, kind]() -> Result<json::value> {
        try {
          return burn_report(*app, kind);
        } catch (const std::exception& e) {
          return fail(e.what());
        }
      },
      fail("The usage scan stopped"));
  co_return co_await std::move(reporting);
}

}  // namespace corvella::burn
