#include "rules/rule_commands.h"

#include <algorithm>
#include <system_error>

#include "core/app_state.h"
#include "projects/folders.h"
#include "rules/rules_file.h"
#include "rules/rules_section.h"
#include "store/settings.h"
#include "util/text.h"

namespace corvella::rules {

namespace fs = std::filesystem;

namespace {

bool is_bullet(char32_t c) { return c == U' ' || c == U'-' || c == U'*' || c == U'\u2022'; }

json::array strings(const std::vector<std::string>& list) {
  json::array out;
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

}  // namespace

Result<std::string> clean_rule(std::string_view text) {
  std::string joined;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_char(text, i);
    if (is_white_space(c)) {
      if (!word.empty()) {
        if (!joined.empty()) joined += ' ';
        joined += word;
        word.clear();
      }
    } else {
      append_utf8(word, c);
    }
  }
  if (!word.empty()) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  std::size_t start = 0;
  while (start < joined.size()) {
    std::size_t next = start;
    if (!is_bullet(next_char(joined, next))) break;
    start = next;
  }
  std::string rule(trim_white_space(std::string_view(joined).substr(start)));
  if (rule.empty()) return fail("The rule is empty");
  std::size_t chars = 0;
  for (std::size_t i = 0; i < rule.size(); ++chars) next_char(rule, i);
  if (chars > rule_max_chars) return fail("Keep a rule under 300 letters");
  return rule;
}

std::vector<std::string> agent_files_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (auto name : agent_rule_files) {
    std::error_code ec;
    if (fs::is_regular_file(folder / name, ec)) out.emplace_back(name);
  }
  return out;
}

json::object list_rules(const fs::path& data, const json::value* folders_setting) {
  json::array folders;
  if (folders_setting && folders_setting->is_array()) {
    const auto& list = folders_setting->get_array();
    bool all_text = std::all_of(list.begin(), list.end(), [](const json::value& v) { return v.is_string(); });
    for (const auto& v : all_text ? list : json::array{}) {
      fs::path folder(std::string(v.get_string()));
      auto rules = read_folder_rules(data, folder);
      if (rules.empty()) continue;
      folders.push_back(json::object{{"folder", v.get_string()},
                                     {"rules", strings(rules)},
                                     {"files", strings(agent_files_in(folder))}});
    }
  }
  json::object out;
  out["everywhere"] = strings(read_rules_file(everywhere_rules_path(data)));
  out["folders"] = std::move(folders);
  out["tokens"] = estimate_tokens(rules_prompt(data, std::nullopt));
  out["budget"] = rules_budget;
  out["max"] = rule_max_chars;
  return out;
}

Result<std::vector<std::string>> add_rule(const fs::path& data, const std::optional<fs::path>& folder,
                                          std::string_view text) {
  auto rule = clean_rule(text);
  if (!rule) return fail(rule.error());
  auto saved = change_rules(data, folder, [&](std::vector<std::string>& rules) -> Result<bool> {
    if (std::find(rules.begin(), rules.end(), *rule) != rules.end()) return false;
    rules.push_back(*rule);
    return true;
  });
  if (!saved) return fail(saved.error());
  if (!folder) return std::vector<std::string>{"rules.md in Corvella"};
  std::vector<std::string> places{".corvella/rules.md"};
  for (const auto& name : agent_files_in(*folder)) {
    auto edited = edit_rules_section(*folder / name, std::nullopt, *rule);
    if (!edited) return fail(edited.error());
    if (*edited) places.push_back(name);
  }
  return places;
}

Result<> change_rule(const fs::path& data, const std::optional<fs::path>& folder, std::string_view old,
                     const std::optional<std::string>& now) {
  std::optional<std::string> cleaned;
  if (now) {
    auto rule = clean_rule(*now);
    if (!rule) return fail(rule.error());
    cleaned = std::move(*rule);
  }
  bool folded = false;
  auto saved = change_rules(data, folder, [&](std::vector<std::string>& rules) -> Result<bool> {
    auto at = std::find(rules.begin(), rules.end(), old);
    if (at == rules.end()) return fail("That rule is not there any more");
    if (!cleaned) {
      rules.erase(at);
    } else if (*cleaned == old) {
      return false;
    } else if (std::find(rules.begin(), rules.end(), *cleaned) != rules.end()) {
      folded = true;
      rules.erase(at);
    } else {
      *at = *cleaned;
    }
    return true;
  });
  if (!saved) return saved;
  if (!folder || (cleaned && *cleaned == old)) return {};
  std::string old_rule(old);
  for (auto name : agent_rule_files) {
    fs::path file = *folder / name;
    // A rule folded into another leaves one copy in the section too, not two.
    auto edited = folded ? edit_rules_section(file, old_rule, std::nullopt) : edit_rules_section(file, old_rule, cleaned);
    if (edited && folded) edited = edit_rules_section(file, std::nullopt, cleaned);
    if (!edited) return fail(edited.error());
  }
  return {};
}

namespace {

fs::path data_of(App& app) { return app.store->folder; }

}  // namespace

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> rules_list(Context& ctx) {
  auto app = ctx.state<App>();
  co_return co_await ctx.app()->runtime.run_blocking([&]() -> Result<json::value> {
    auto folders = setting_value(*app->store, "folders");
    return json::value(list_rules(data_of(*app), folders ? &*folders : nullptr));
  });
}

asio::awaitable<Result<json::value>> rules_where(Context& ctx) {
  auto app = ctx.state<App>();
  std::optional<std::string> folder = ctx.text("folder");
  co_return co_await ctx.app()->runtime.run_blocking([&]() -> Result<json::value> {
    auto checked = check_picked_folder(*app, folder);
    if (!checked) return fail(checked.error());
    if (!*checked) return fail("Pick a folder");
    return json::value(strings(agent_files_in(**checked)));
  });
}

asio::awaitable<Result<json::value>> rules_add(Context& ctx) {
  auto app = ctx.state<App>();
  const std::string& rule = ctx.text("rule");
  const std::optional<std::string>& folder = ctx.optional_text("folder");
  co_return co_await ctx.app()->runtime.run_blocking([&]() -> Result<json::value> {
    auto checked = check_picked_folder(*app, folder);
    if (!checked) return fail(checked.error());
    auto places = add_rule(data_of(*app), *checked, rule);
    if (!places) return fail(places.error());
    return json::value(strings(*places));
  });
}

asio::awaitable<Result<json::value>> rules_change(Context& ctx) {
  auto app = ctx.state<App>();
  const std::string& old = ctx.text("old");
  const std::optional<std::string>& now = ctx.optional_text("new");
  const std::optional<std::string>& folder = ctx.optional_text("folder");
  co_return co_await ctx.app()->runtime.run_blocking([&]() -> Result<json::value> {
    auto checked = check_picked_folder(*app, folder);
    if (!checked) return fail(checked.error());
    auto changed = change_rule(data_of(*app), *checked, old, now);
    if (!changed) return fail(changed.error());
    return json::value(nullptr);
  });
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace corvella::rules
