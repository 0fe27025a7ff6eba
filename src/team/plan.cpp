#include "team/plan.h"

#include <algorithm>
#include <optional>

#include "util/text.h"

namespace corvella::team {

namespace {

constexpr std::size_t longest_slug = 24;
constexpr std::size_t title_chars = 40;

constexpr const char* unreadable_task = "A task in the plan could not be read";

// A task entry as the planner wrote it, before any rule is applied.
struct Planned {
  std::string id, title, brief;
  std::vector<std::string> files, depends_on;
  std::string tier;
  std::optional<std::string> check;
};

bool read_text(const json::value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get_string();
  return true;
}

bool read_texts(const json::value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  out.clear();
  for (const auto& item : v.get_array()) {
    if (!item.is_string()) return false;
    out.emplace_back(item.get_string());
  }
  return true;
}

bool read_check(const json::value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = std::string(v.get_string());
  return true;
}

// Field `i` of the record, in the order of the array form.
bool read_field(std::size_t i, const json::value& v, Planned& p) {
  switch (i) {
    case 0: return read_text(v, p.id);
    case 1: return read_text(v, p.title);
    case 2: return read_text(v, p.brief);
    case 3: return read_texts(v, p.files);
    case 4: return read_texts(v, p.depends_on);
    case 5: return read_text(v, p.tier);
    case 6: return read_check(v, p.check);
    default: return false;
  }
}

constexpr std::string_view field_names[] = {"id", "title", "brief", "files", "depends_on", "tier", "check"};

std::optional<Planned> read_planned(const json::value& entry) {
  Planned p;
  if (entry.is_object()) {
    // Boost.JSON keeps the last value of a key given twice, so each key is met once here.
    for (const auto& [key, value] : entry.get_object()) {
      auto at = std::ranges::find(field_names, std::string_view(key));
      if (at == std::end(field_names)) continue;
      if (!read_field(static_cast<std::size_t>(at - std::begin(field_names)), value, p)) return std::nullopt;
    }
    return p;
  }
  if (entry.is_array()) {
    const auto& fields = entry.get_array();
    if (fields.size() > std::size(field_names)) return std::nullopt;
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!read_field(i, fields[i], p)) return std::nullopt;
    return p;
  }
  return std::nullopt;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A name that does not stay inside the folder wherever it is read: "/" starts an absolute path here, and
// the planner may write Windows forms too: a drive with its root (C:\ or C:/), or two backslashes, which
// begin a network share or a device or verbatim prefix. One backslash and a drive-relative C:name stay.
bool is_absolute_name(std::string_view name) {
  if (name.starts_with('/')) return true;
  if (name.starts_with("\\\\")) return true;
  bool drive = name.size() >= 3 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) &&
               name[1] == ':' && is_separator(name[2]);
  return drive;
}

std::vector<std::string> kept_files(std::vector<std::string> files) {
  std::erase_if(files, [](const std::string& f) {
    return is_blank(f) || f.find("..") != std::string::npos || is_absolute_name(f);
  });
  return files;
}

bool is_tier(std::string_view tier) { return tier == "think" || tier == "code" || tier == "quick"; }

}  // namespace

std::string team_id_slug(std::string_view text) {
  std::string valid;
  if (!is_valid_utf8(text)) {
    valid = lossy_utf8(text);
    text = valid;
  }
  std::string slug;
  slug.reserve(text.size());
  auto put_ascii = [&](char32_t c) {
    if (c >= 'A' && c <= 'Z') slug += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) slug += static_cast<char>(c);
    else slug += '-';
  };
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    char32_t c = next_char(text, i);
    if (c < 0x80) {
      put_ascii(c);
      continue;
    }
    // A few letters lower-case into ASCII (the Kelvin sign into k), and one into two characters.
    std::string lower = lower_text(text.substr(at, i - at));
    for (std::size_t k = 0; k < lower.size();) {
      char32_t l = next_char(lower, k);
      if (l < 0x80) put_ascii(l);
      else slug += '-';
    }
  }
  std::size_t start = slug.find_first_not_of('-');
  if (start == std::string::npos) return {};
  std::size_t end = slug.find_last_not_of('-');
  slug.resize(end + 1);
  slug.erase(0, start);
  if (slug.size() > longest_slug) slug.resize(longest_slug);
  return slug;
}

namespace {

// The ids of the list, sorted, for lookups without a node per id.
std::vector<std::string_view> sorted_ids(const std::vector<TeamTask>& tasks) {
  std::vector<std::string_view> ids;
  ids.reserve(tasks.size());
  for (const auto& t : tasks) ids.emplace_back(t.id);
  std::ranges::sort(ids);
  return ids;
}

bool has_id(const std::vector<std::string_view>& ids, std::string_view id) {
  return std::ranges::binary_search(ids, id);
}

// The positions of the tasks in the order in which they can be done.
Result<std::vector<std::size_t>> task_waves(const std::vector<TeamTask>& tasks) {
  auto ids = sorted_ids(tasks);
  if (std::ranges::adjacent_find(ids) != ids.end()) return fail("Two tasks have the same id");
  for (const auto& t : tasks)
    for (const auto& d : t.depends_on)
      if (!has_id(ids, d)) return fail("Task " + t.id + " waits for " + d + ", which is not in the plan");
  std::vector<bool> placed(tasks.size());
  std::vector<std::string_view> placed_ids;  // sorted
  placed_ids.reserve(tasks.size());
  std::vector<std::size_t> order, wave;
  order.reserve(tasks.size());
  while (order.size() < tasks.size()) {
    wave.clear();
    for (std::size_t i = 0; i < tasks.size(); ++i)
      if (!placed[i] && std::ranges::all_of(tasks[i].depends_on,
                                            [&](const std::string& d) { return has_id(placed_ids, d); }))
        wave.push_back(i);
    if (wave.empty()) return fail("The tasks wait for each other in a loop");
    for (std::size_t i : wave) {
      placed[i] = true;
      placed_ids.insert(std::ranges::upper_bound(placed_ids, std::string_view(tasks[i].id)), tasks[i].id);
      order.push_back(i);
    }
  }
  return order;
}

}  // namespace

Result<std::vector<std::string>> order_team_tasks(const std::vector<TeamTask>& tasks) {
  auto waves = task_waves(tasks);
  if (!waves) return fail(std::move(waves.error()));
  std::vector<std::string> order;
  order.reserve(waves->size());
  for (std::size_t i : *waves) order.push_back(tasks[i].id);
  return order;
}

Result<std::vector<TeamTask>> read_team_plan(std::string_view answer, const std::vector<std::string>& command_names) {
  std::size_t open = answer.find('{');
  std::size_t close = answer.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return fail("The planner did not answer with a plan");
  // The parsed object lives only while its texts are copied into the tasks, so it goes in one arena.
  json::monotonic_resource arena;
  json::parse_options strict;
  boost::system::error_code ec;
  json::value parsed = json::parse(answer.substr(open, close - open + 1), ec, &arena, strict);
  if (ec) return fail("The planner's plan could not be read");
  const json::value* list = member(parsed, "tasks");
  if (!list || !list->is_array() || list->get_array().empty()) return fail("The plan has no tasks");
  const auto& entries = list->get_array();

  std::vector<TeamTask> tasks;
  std::size_t count = std::min(entries.size(), most_planned_tasks);
  tasks.reserve(count);
  for (std::size_t n = 1; n <= count; ++n) {
    auto planned = read_planned(entries[n - 1]);
    if (!planned) return fail(unreadable_task);
    TeamTask t;
    t.id = team_id_slug(planned->id);
    if (t.id.empty()) t.id = "t" + std::to_string(n);
    if (is_blank(planned->brief)) return fail("Task " + t.id + " has no brief");
    t.brief = std::move(planned->brief);
    t.title = is_blank(planned->title) ? first_chars_text(t.brief, title_chars) : std::move(planned->title);
    t.tier = is_tier(planned->tier) ? std::move(planned->tier) : "code";
    for (const auto& d : planned->depends_on) t.depends_on.push_back(team_id_slug(d));
    t.files = kept_files(std::move(planned->files));
    if (planned->check && std::ranges::find(command_names, *planned->check) != command_names.end())
      t.check = std::move(planned->check);
    tasks.push_back(std::move(t));
  }

  {
    auto ids = sorted_ids(tasks);
    for (auto& t : tasks)
      std::erase_if(t.depends_on, [&](const std::string& d) { return d == t.id || !has_id(ids, d); });
  }
  if (auto order = task_waves(tasks); !order) return fail(std::move(order.error()));
  return tasks;
}

}  // namespace corvella::team
