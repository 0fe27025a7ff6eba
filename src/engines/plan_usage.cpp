/*
 * Asks an agent program how much of its plan is used and reshapes the answer into an object with
 * "plan", "rows" and "extra", to which Codex's adds "ready". The command goes through
 * read_rate_limits, which picks a coroutine by kind; that coroutine talks to the program and hands
 * the answer to a parser that does no input or output of its own. Parsers give used percents to
 * `row`, which stores what is left. After a successful read, the weekly row is turned back into a
 * used percent and may be added to the stored history; a failed read never reaches the history.
 */
#include "engines/plan_usage.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "core/app_state.h"
#include "core/commands.h"
#include "core/off_workers.h"
#include "engines/agents.h"
#include "engines/bounded.h"
#include "engines/claude_chat.h"
#include "engines/claude_process.h"
#include "util/process.h"
#include "util/text.h"
#include "util/time.h"

namespace corvella::engines {

namespace {

// Bounds one exchange with a program. The Claude path waits for a start, a readiness and an
// answer, and gets three times this as a whole.
constexpr std::chrono::seconds usage_bound{30};
constexpr std::int64_t history_seconds = 5'184'000;  // 60 days

json::object row(std::string_view name, std::optional<double> used, json::value resets) {
  json::object r;
  r["name"] = name;
  r["left"] = left_of(used);
  r["resets"] = std::move(resets);
  return r;
}

// Unsigned values above INT64_MAX are refused instead of wrapping to a negative number. A value
// stored as a floating number, such as 300.0, gives nothing either.
std::optional<std::int64_t> whole_number(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v->as_uint64());
  return std::nullopt;
}

json::value copy_or_null(const json::value& v, std::string_view key) {
  const json::value* m = member(v, key);
  return m ? *m : json::value(nullptr);
}

// Lengths other than the two named ones are cut down to whole hours: 90 minutes gives "1 hour
// limit". The text "Weekly limit" must stay exactly so, since add_weekly_sample finds its row by
// that name.
std::string window_name(const json::value& window) {
  auto minutes = whole_number(member(window, "windowDurationMins"));
  if (!minutes || *minutes < 0) return "0 hour limit";
  if (*minutes == 300) return "5 hour limit";
  if (*minutes == 10080) return "Weekly limit";
  return std::to_string(*minutes / 60) + " hour limit";
}

// One sample [at, used, resets] as stored, or nothing when it has another shape.
struct Sample {
  std::int64_t at;
  std::optional<double> used;
  std::int64_t resets;
};

// No stored value means an empty history, while a single sample of another shape makes the whole
// list unreadable. The two differ here, but add_weekly_sample starts from an empty list in both
// cases.
std::optional<std::vector<Sample>> read_samples(const json::value* v) {
  std::vector<Sample> out;
  if (!v) return out;
  if (!v->is_array()) return std::nullopt;
  for (const auto& s : v->as_array()) {
    if (!s.is_array() || s.as_array().size() != 3) return std::nullopt;
    const auto& a = s.as_array();
    auto at = whole_number(&a[0]);
    auto resets = whole_number(&a[2]);
    if (!at || !resets || !(a[1].is_number() || a[1].is_null())) return std::nullopt;
    out.push_back(Sample{*at, a[1].is_null() ? std::nullopt : number_of(a[1]), *resets});
  }
  return out;
}

// The first line of a program's output that is not blank, cut for a sentence's detail.
std::string first_line(std::string_view text) {
  for (std::size_t start = 0; start < text.size();) {
    // The last line has no newline; `min` turns the "not found" value into the text's size, so
    // `start` then passes the end and the loop stops.
    std::size_t end = std::min(text.find('\n', start), text.size());
    if (std::string_view line = trim_white_space(text.substr(start, end - start)); !line.empty())
      return first_chars_text(line, 200);
    start = end + 1;
  }
  return {};
}

// Starts a Claude process for this one question, with an empty prompt. Two answers are needed: the
// readiness answer holds the account, which names the plan, and the usage answer holds the
// windows.
asio::awaitable<Result<json::value>> claude_limits(std::shared_ptr<App> app) {
  auto starting = start_claude_with_prompt(app, "", std::nullopt);
  auto process = co_await std::move(starting);
  if (!process) co_return fail(process.error());
  auto readying = wait_claude_ready(*process);
  auto ready = co_await std::move(readying);
  if (!ready) {
    stop_claude_process(**process);
    co_return fail(ready.error());
  }
  auto asked = claude_control_request(**process, "usage", "get_usage");
  auto waiting = OneShot<Result<json::value>>::wait(asked, usage_bound);
  auto usage = co_await std::move(waiting);
  // Stopped before the answer is examined, so the process ends the same way after an answer, an
  // error or a wait that ran out.
  stop_claude_process(**process);
  if (!usage || !*usage) co_return fail("Claude gave no usage numbers");
  co_return claude_usage(*ready, **usage);
}

asio::awaitable<Result<json::value>> codex_limits(std::shared_ptr<App> app) {
  auto connecting = off_the_workers(app->runtime, [&] { return agent_connection(*app, "codex"); });
  auto c = co_await std::move(connecting);
  if (!c) co_return fail(c.error());
  auto initializing = agent_initialize(*c);
  // The limits are requested only after the connection's initialization has succeeded.
  auto ready = co_await std::move(initializing);
  if (!ready) co_return fail(ready.error());
  auto asking = rpc_request(*c, "account/rateLimits/read", nullptr);
  auto limits = co_await std::move(asking);
  if (!limits) co_return fail(codex_limits_failure(limits.error()));
  co_return codex_usage(*limits);
}

asio::awaitable<Result<json::value>> agy_limits(std::shared_ptr<App> app) {
  auto program = find_cli_program("gemini");
  if (!program) co_return fail("The Google tool (agy) is not installed on this computer");
  ChildCommand command;
  command.program = *program;
  command.args = {"usage"};
  // The Google tool reads settings (.env among them) from its working folder and the folders above it:
  // it works in Corvella's private folder, never in the shared temporary one.
  auto folder = private_chat_folder();
  if (!folder) co_return fail(folder.error());
  command.folder = *folder;
  command.env = child_environment();
  command.null_input = true;
  auto ran = co_await run_within(app->runtime->io(), command, usage_bound);
  if (!ran) co_return fail(ran.error());
  // An error above means the run itself failed; an empty result here means it did not finish
  // within the bound.
  if (!*ran) co_return fail("The Google tool took too long");
  const std::string& text = (*ran)->out;
  auto usage = agy_usage(text);
  if (!usage) co_return fail(usage.error());
  co_return json::value(std::move(*usage));
}

}  // namespace

// Looks for word stems in the lowered text, so "Authentication required" matches "authentic" and
// leads to the sign-in advice. Codex's own words are kept in both messages, in their original
// case.
std::string codex_limits_failure(std::string_view said) {
  std::string lower = lower_text(said);
  static constexpr std::array<std::string_view, 4> signed_out = {"authentic", "login", "logged in",
                                                                 "signed in"};
  if (std::ranges::any_of(signed_out, [&](std::string_view word) { return lower.contains(word); }))
    return "ChatGPT shows its limits only when Codex is signed in with a ChatGPT account. Sign in with codex "
           "login in a terminal, then look again. (Codex said: " +
           std::string(said) + ")";
  return "ChatGPT did not give its limits. Try again in a moment. (Codex said: " + std::string(said) + ")";
}

std::int64_t left_of(std::optional<double> used) {
  // Tested before the conversion below, because `clamp` does not remove a NaN and casting one to
  // an integer is undefined. With numbers, 37.4 used gives 63 left, and 104 used gives 0.
  if (!used || !std::isfinite(*used)) return 100;
  double left = std::round(100.0 - *used);
  return static_cast<std::int64_t>(std::clamp(left, 0.0, 100.0));
}

// The form written here is one that parse_rfc3339 reads, which the weekly history relies on for
// Codex's reset times. 0 gives "1970-01-01T00:00:00+00:00".
std::optional<std::string> utc_time_text(std::int64_t seconds) {
  if (seconds < -62'135'596'800 || seconds > 253'402'300'799) return std::nullopt;  // years 1 to 9999
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return std::nullopt;
  char out[96];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(out);
}

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  static const RE2 pattern(R"((\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.\d+)?(?:([Zz])|([+-])(\d{2}):(\d{2})))");
  int y, mo, d, h, mi, s;
  std::string z, sign;
  int oh = 0, om = 0;
  // The offset's hours and minutes are taken as text because those groups stay empty for a time
  // ending in "Z", and RE2 fails the whole match when it must read an empty group as an integer.
  std::string oh_text, om_text;
  if (!RE2::FullMatch(text, pattern, &y, &mo, &d, &h, &mi, &s, &z, &sign, &oh_text, &om_text)) return std::nullopt;
  // Second 60 is let through for leap seconds; `timegm` carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || (z.empty() && sign.empty())) return std::nullopt;
  if (!sign.empty()) {
    oh = std::stoi(oh_text);
    om = std::stoi(om_text);
    if (oh > 23 || om > 59) return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // `timegm` reads the fields as UTC whatever the computer's time zone, so the written offset
  // still has to come off. "2025-01-01T02:00:00+02:00" loses 7200 seconds and becomes midnight
  // UTC; with "-" the offset is negative and subtracting it adds the time.
  std::int64_t t = timegm(&tm);
  std::int64_t offset = (std::int64_t{oh} * 3600 + std::int64_t{om} * 60) * (sign == "-" ? -1 : 1);
  return t - offset;
}

// Rows follow the order of the table, and a window that is missing or not an object gets no row.
// Without "rate_limits" the result has empty rows and is still no failure.
json::object claude_usage(const json::value& ready, const json::value& usage) {
  static constexpr std::pair<std::string_view, std::string_view> windows[] = {{"five_hour", "5 hour limit"},
                                                                               {"seven_day", "Weekly limit"},
                                                                               {"seven_day_opus", "Weekly limit, Opus"},
                                                                               {"seven_day_sonnet", "Weekly limit, Sonnet"}};
  std::string plan = "Claude plan";
  if (const json::value* account = member(ready, "account"))
    if (auto type = text_member(*account, "subscriptionType")) plan = std::string(*type);
  const json::value* limits = member(usage, "rate_limits");
  json::array rows;
  bool extra = false;
  if (limits) {
    for (const auto& [key, name] : windows) {
      const json::value* w = member(*limits, key);
      if (!w || !w->is_object()) continue;
      const json::value* used = member(*w, "utilization");
      rows.push_back(row(std::string(name), used ? number_of(*used) : std::nullopt, copy_or_null(*w, "resets_at")));
    }
    if (const json::value* e = member(*limits, "extra_usage")) extra = bool_member(*e, "is_enabled") == true;
  }
  return json::object{{"plan", plan}, {"rows", std::move(rows)},
                      {"extra", extra ? "Extra paid usage is ON" : "Extra paid usage is off"}};
}

json::object codex_usage(const json::value& answer) {
  const json::value* limits = member(answer, "rateLimits");
  json::array rows;
  bool extra = false;
  if (limits) {
    for (std::string_view key : {"primary", "secondary"}) {
      const json::value* w = member(*limits, key);
      if (!w || !w->is_object()) continue;
      const json::value* used = member(*w, "usedPercent");
      json::value resets = nullptr;
      // A reset time that is missing, not whole or outside the calendar stays null. The row is
      // still shown, but add_weekly_sample needs a text there and takes no sample from it.
      if (auto at = whole_number(member(*w, "resetsAt")))
        if (auto text = utc_time_text(*at)) resets = json::string(*text);
      rows.push_back(row(window_name(*w), used ? number_of(*used) : std::nullopt, std::move(resets)));
    }
    if (const json::value* credits = member(*limits, "credits")) extra = bool_member(*credits, "hasCredits") == true;
  }
  std::int64_t count = 0;
  json::array each;
  if (const json::value* resets = member(answer, "rateLimitResetCredits")) {
    // The count comes from its own field, not from the length of the list below, so the two can
    // differ. A missing or negative count is 0.
    if (auto n = whole_number(member(*resets, "availableCount")); n && *n >= 0) count = *n;
    if (const json::value* credits = member(*resets, "credits"); credits && credits->is_array())
      for (const auto& c : credits->as_array())
        if (c.is_object() && text_member(c, "status") == "available")
          each.push_back(json::object{{"got", copy_or_null(c, "grantedAt")}, {"by", copy_or_null(c, "expiresAt")}});
  }
  return json::object{{"plan", "ChatGPT plan"},
                      {"rows", std::move(rows)},
                      {"extra", extra ? "Extra paid credits are ON" : "Extra paid credits are off"},
                      {"ready", json::object{{"count", count}, {"each", std::move(each)}}}};
}

// Reads tab-separated lines whose first field is "Gemini Models", then the window's label, the
// percent left and, if present, the reset time. Lines of another form are passed over, so headings
// and notes around the listing do no harm.
Result<json::object> agy_usage(std::string_view output) {
  std::string text = lossy_utf8(output);
  json::array rows;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    // Moved on before any `continue` below, or a skipped line would be read for ever. After the
    // last line it becomes the size plus one, which ends the loop even for an empty text.
    start = end + 1;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    std::vector<std::string_view> fields;
    for (std::size_t from = 0;;) {
      std::size_t tab = line.find('\t', from);
      fields.push_back(line.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from));
      if (tab == std::string_view::npos) break;
      from = tab + 1;
    }
    if (fields.size() < 3 || fields[0] != "Gemini Models") continue;
    std::string_view number = fields[2];
    while (!number.empty() && number.back() == '%') number.remove_suffix(1);
    double left = 0;
    auto [at, ec] = std::from_chars(number.data(), number.data() + number.size(), left, std::chars_format::fixed);
    // The number must fill the whole field once the "%" is gone: "80%" gives 80, while "80 %"
    // leaves a space behind and the line is skipped.
    if (number.empty() || ec != std::errc{} || at != number.data() + number.size()) continue;
    std::string name = fields[1].find("Five") != std::string_view::npos ? "5 hour limit" : "Weekly limit";
    json::value resets = fields.size() > 3 ? json::value(json::string(fields[3])) : json::value(nullptr);
    // The listing says what is left and `row` expects what is used: 80 left goes in as 20 used and
    // comes out as 80 again.
    rows.push_back(row(std::move(name), 100.0 - left, std::move(resets)));
  }
  if (rows.empty()) {
    std::string said = first_line(text);
    return fail(
        "The Google tool did not show its limits. Check that it is signed in to your Google account "
        "(run agy in a terminal), then look again." +
        (said.empty() ? "" : " (It said: " + said + ")"));
  }
  return json::object{{"plan", "Google AI plan"}, {"rows", std::move(rows)}, {"extra", ""}};
}

bool add_weekly_sample(json::object& section, std::string_view kind, const json::object& usage, std::int64_t now) {
  const json::value* rows = usage.if_contains("rows");
  if (!rows || !rows->is_array()) return false;
  const json::value* weekly = nullptr;
  for (const auto& r : rows->as_array())
    if (text_member(r, "name") == "Weekly limit") {
      weekly = &r;
      break;
    }
  if (!weekly) return false;
  const json::value* left = member(*weekly, "left");
  auto resets_text = text_member(*weekly, "resets");
  auto left_number = left ? number_of(*left) : std::nullopt;
  if (!left_number || !resets_text) return false;
  auto resets = parse_rfc3339(*resets_text);
  if (!resets) return false;
  // `left` was already rounded and clamped, so the history holds whole used percents, and the
  // equality test below compares whole numbers.
  double used = 100.0 - *left_number;
  auto samples = read_samples(section.if_contains(kind)).value_or(std::vector<Sample>{});
  // Old samples leave the stored history only together with a new one: if the function returns
  // false further down, this shortened copy is dropped.
  std::erase_if(samples, [&](const Sample& s) { return s.at <= now - history_seconds; });
  // Reset times up to a minute apart count as the same window. 40 used with a reset 30 seconds
  // later than the last sample's adds nothing; 41 used, or a reset two minutes later, adds a
  // sample.
  if (!samples.empty() && samples.back().used == used && std::llabs(samples.back().resets - *resets) <= 60) return false;
  samples.push_back(Sample{now, used, *resets});
  json::array out;
  for (const auto& s : samples)
    out.push_back(json::array{s.at, s.used && std::isfinite(*s.used) ? json::value(*s.used) : json::value(nullptr), s.resets});
  section[kind] = std::move(out);
  return true;
}

// The Claude and Codex reads are bounded here as a whole, 90 and 30 seconds over all their steps.
// The Google read has its bound inside, around the program's run.
asio::awaitable<Result<json::value>> read_rate_limits(std::shared_ptr<App> app, std::string kind) {
  if (kind == "claude") {
    auto asking = within<Result<json::value>>(claude_limits(app), 3 * usage_bound,
                                              fail("Claude gave no usage numbers"), false);
    co_return co_await std::move(asking);
  }
  if (kind == "codex") {
    auto asking = within<Result<json::value>>(codex_limits(app), usage_bound, fail("ChatGPT did not answer"), true);
    co_return co_await std::move(asking);
  }
  if (kind == "gemini") {
    auto asking = agy_limits(app);
    co_return co_await std::move(asking);
  }
  co_return fail("No such plan");
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> plan_usage(Context& ctx) {
  auto app = ctx.state<App>();
  std::string kind = ctx.text("kind");
  auto reading = read_rate_limits(app, kind);
  auto usage = co_await std::move(reading);
  if (!usage) co_return usage;
  auto now = now_ms() / 1000;
  // The lambda uses this coroutine's locals by reference, so it must be awaited before the
  // coroutine returns, as it is below.
  auto keeping = off_the_workers(app->runtime, [&] {
    // A failed write of the history leaves the answer as it is.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    (void)change_section(*app->store, "limits", [&](json::object& section) {
      // The result tells change_section whether the section changed; false stands for a history
      // left as it was.
      return add_weekly_sample(section, kind, usage->as_object(), now);
    });
    return 0;
  });
  co_await std::move(keeping);
  co_return usage;
}

}  // namespace corvella::engines
