#include "burn/lines.h"

#include <cmath>
#include <limits>
#include <string>

#include "burn/keys.h"
#include "util/json.h"
#include "util/text.h"

namespace corvella::burn {

namespace json = boost::json;

Agent agent_of(std::string_view kind) {
  if (kind == "claude") return Agent::claude;
  if (kind == "codex") return Agent::codex;
  return Agent::gemini;
}

namespace {

json::parse_options line_options() {
  json::parse_options o;
  o.max_depth = 128;  // the agents nest tool inputs deeper than the library's default of 32
  return o;
}

}  // namespace

LineParser::LineParser() : scratch_(std::size_t{64} * 1024), parser_(json::storage_ptr(), line_options()) {}

const json::value* LineParser::parse(std::string_view line) {
  value_.reset();
  // A fresh arena over the same scratch bytes: the last line's values go without a free each.
  memory_.reset();
  memory_.emplace(scratch_.data(), scratch_.size());
  parser_.reset(json::storage_ptr(&*memory_));
  json::error_code ec;
  parser_.write(line.data(), line.size(), ec);
  if (ec) return nullptr;
  value_.emplace(parser_.release());
  return &*value_;
}

namespace {

// The unsigned integer that a JSON value holds, written without fraction or exponent.
std::optional<std::uint64_t> unsigned_of(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

std::optional<std::int64_t> signed_of(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.get_uint64());
  return std::nullopt;
}

// The fields of a record written as an object (by name, other keys ignored) or as an array (in order).
// The first `required` fields must be there; an array may stop early only among the others. False when
// the value has neither form.
template <std::size_t N>
bool record_of(const json::value& v, const std::string_view (&names)[N], std::size_t required,
               const json::value* (&out)[N]) {
  for (auto& o : out) o = nullptr;
  if (const auto* obj = v.if_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      out[i] = obj->if_contains(names[i]);
      if (!out[i] && i < required) return false;
    }
    return true;
  }
  if (const auto* arr = v.if_array()) {
    if (arr->size() < required || arr->size() > N) return false;
    for (std::size_t i = 0; i < arr->size(); ++i) out[i] = &(*arr)[i];
    return true;
  }
  return false;
}

const json::value* at_path(const json::value& v, std::initializer_list<std::string_view> keys) {
  const json::value* here = &v;
  for (auto k : keys) {
    const auto* obj = here->if_object();
    if (!obj) return nullptr;
    here = obj->if_contains(k);
    if (!here) return nullptr;
  }
  return here;
}

std::uint64_t count_at(const json::value* v) {
  if (!v) return 0;
  return unsigned_of(*v).value_or(0);
}

std::uint64_t less_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

constexpr std::string_view claude_line_fields[] = {"timestamp", "message"};
constexpr std::string_view claude_message_fields[] = {"id", "usage"};
constexpr std::string_view claude_use_fields[] = {"input_tokens", "output_tokens", "cache_read_input_tokens",
                                                  "cache_creation_input_tokens"};

void read_claude(std::string_view line, Seen& seen, LineParser& parser) {
  if (find_text(line, R"("usage":{)") == std::string_view::npos ||
      find_text(line, R"("type":"assistant")") == std::string_view::npos)
    return;
  const json::value* v = parser.parse(line);
  if (!v) return;
  const json::value* top[2];
  if (!record_of(*v, claude_line_fields, 2, top) || !top[0]->is_string()) return;
  const json::value* message[2];
  if (!record_of(*top[1], claude_message_fields, 2, message) || !message[0]->is_string()) return;
  const json::value* use[4];
  if (!record_of(*message[1], claude_use_fields, 0, use)) return;
  std::uint64_t n[4] = {};
  for (int i = 0; i < 4; ++i) {
    if (!use[i]) continue;
    auto got = unsigned_of(*use[i]);
    if (!got) return;  // a count that is there but no count spoils the whole line
    n[i] = *got;
  }
  auto t = rfc3339_seconds(top[0]->get_string());
  if (!t) return;
  UseRow row{row_key({message[0]->get_string()}), *t, n[0] + n[3], n[1], n[2]};
  const std::size_t stop = seen.rows.size() > claude_lookback ? seen.rows.size() - claude_lookback : 0;
  for (std::size_t i = seen.rows.size(); i-- > stop;) {
    UseRow& earlier = seen.rows[i];
    if (earlier.key != row.key) continue;
    // A message is logged again as it grows; its last, longest record is the one that counts.
    if (row.out > earlier.out) earlier = row;
    return;
  }
  seen.rows.push_back(row);
}

// Codex writes the 5-hour window and the weekly one side by side under "primary" and "secondary"; the
// weekly one is whichever of the two lasts 10080 minutes.
void read_codex_mark(const json::value& v, std::int64_t t, Seen& seen) {
  for (std::string_view which : {"primary", "secondary"}) {
    const json::value* window = at_path(v, {"payload", "rate_limits", which});
    if (!window) continue;
    const json::value* minutes = at_path(*window, {"window_minutes"});
    const json::value* used = at_path(*window, {"used_percent"});
    const json::value* resets = at_path(*window, {"resets_at"});
    if (!minutes || signed_of(*minutes) != 10080 || !used || !used->is_number() || !resets) continue;
    auto at = signed_of(*resets);
    const double percent = used->to_number<double>();
    // A percent past what a double holds could not be written back to burn.json as JSON.
    if (!at || !std::isfinite(percent)) continue;
    LimitSample mark{t, percent, *at};
    if (!seen.marks.empty()) {
      const LimitSample& last = seen.marks.back();
      // Apart as unsigned, so that two far-off times cannot overflow.
      const std::uint64_t apart = last.resets > mark.resets
                                      ? static_cast<std::uint64_t>(last.resets) - static_cast<std::uint64_t>(mark.resets)
                                      : static_cast<std::uint64_t>(mark.resets) - static_cast<std::uint64_t>(last.resets);
      if (last.used == mark.used && apart < 61) return;
    }
    seen.marks.push_back(mark);
    return;
  }
}

void read_codex(std::string_view line, Seen& seen, LineParser& parser) {
  if (line.substr(0, 300).find(R"("token_count")") == std::string_view::npos) return;
  const json::value* v = parser.parse(line);
  if (!v) return;
  const json::value* stamp = at_path(*v, {"timestamp"});
  if (!stamp || !stamp->is_string()) return;
  auto t = rfc3339_seconds(stamp->get_string());
  if (!t) return;
  read_codex_mark(*v, *t, seen);
  const json::value* total_v = at_path(*v, {"payload", "info", "total_token_usage", "total_tokens"});
  auto total = total_v ? unsigned_of(*total_v) : std::nullopt;
  if (!total) return;
  const std::uint64_t before = seen.total;
  seen.total = *total;
  if (*total == before) return;  // the same count again: no new use
  const json::value* last = at_path(*v, {"payload", "info", "last_token_usage"});
  auto field = [&](std::string_view k) { return last ? count_at(at_path(*last, {k})) : 0; };
  const std::uint64_t input = field("input_tokens"), cached = field("cached_input_tokens");
  const std::string digits = std::to_string(*total);
  seen.rows.push_back({row_key({stamp->get_string(), digits}), *t, less_floor(input, cached),
                       field("output_tokens"), cached});
}

void read_gemini(std::string_view line, std::string_view path, Seen& seen, LineParser& parser) {
  if (find_text(line, R"("output_tokens")") == std::string_view::npos) return;
  const json::value* v = parser.parse(line);
  if (!v) return;
  auto top = [&](std::string_view k) { return at_path(*v, {k}); };
  const std::uint64_t input = count_at(top("input_tokens")), cached = count_at(top("cache_read_tokens"));
  const json::value* step = top("step_index");
  const std::string step_text = step ? to_json(*step) : "null";
  const json::value* created = top("created_at");
  if (!created || !created->is_string()) return;
  auto t = rfc3339_seconds(created->get_string());
  if (!t) return;
  seen.rows.push_back({row_key({path, step_text}), *t, less_floor(input, cached), count_at(top("output_tokens")), cached});
}

}  // namespace

void read_line(Agent agent, std::string_view line, std::string_view path, Seen& seen, LineParser& parser) {
  switch (agent) {
    case Agent::claude: return read_claude(line, seen, parser);
    case Agent::codex: return read_codex(line, seen, parser);
    case Agent::gemini: return read_gemini(line, path, seen, parser);
  }
}

}  // namespace corvella::burn
