/*
 * Cleans, lists, adds and changes the user's saved rules, and carries a folder's changes over to
 * its agent files. The coroutines at the end read the arguments, do the file work inside
 * run_blocking and have a given folder checked before the plain functions use it. Changes go
 * through change_rules, whose callback edits the list in memory and answers whether to write it;
 * agent files are edited only after that succeeds.
 */
#include "rules/rule_commands.h"

#include <fcntl.h>
#include <sys/stat.h>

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

// The rules of one list that the Rules page is sent at most.
constexpr std::size_t rules_listed = 500;

constexpr std::string_view left_out_text =
    "This rules.md holds more rules than Corvella shows here, so the ones after these were left out.";

bool is_bullet(char32_t c) { return c == U' ' || c == U'-' || c == U'*' || c == U'\u2022'; }

json::array strings(const std::vector<std::string>& list) {
  json::array out;
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

}  // namespace

// Words are joined by single spaces first, then leading bullets go, since the rules file puts its
// own "- " before each rule. "  -  *  Use   tabs " becomes "- * Use tabs" and then "Use tabs"; a
// text of bullets alone ends empty and fails.
Result<std::string> clean_rule(std::string_view text) {
  if (has_control_chars(text))
    return fail("The rule holds a control character (such as a zero byte). Take it out and it saves.");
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
    // Reading ahead with a copy leaves start on the first byte of the first character that is no
    // bullet, even after a bullet of several bytes.
    std::size_t next = start;
    if (!is_bullet(next_char(joined, next))) break;
    start = next;
  }
  std::string rule(trim_white_space(std::string_view(joined).substr(start)));
  if (rule.empty()) return fail("The rule is empty");
  // next_char moves i past a whole character, so this counts characters, not bytes: "é" adds one
  // though it takes two.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < rule.size(); ++chars) next_char(rule, i);
  if (chars > rule_max_chars) return fail("Keep a rule under 300 letters");
  return rule;
}

std::vector<std::string> agent_files_in(const fs::path& folder) {
  std::vector<std::string> out;
  auto handle = open_rules_folder(folder);
  if (!handle) return out;
  for (auto name : agent_rule_files) {
    // Beneath the folder: a link to a file elsewhere is not one of the folder's files.
    auto entry = handle->entry({std::string(name)}, false);
    struct stat st {};
    // Without following links, a name that is itself a link fails the regular-file test, whatever
    // it points to.
    if (entry && ::fstatat(entry->folder(), entry->name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode))
      out.emplace_back(name);
  }
  return out;
}

json::object list_rules(const fs::path& data, const json::value* folders_setting) {
  // A list longer than the page draws is cut, and the page says so.
  auto shown = [](RulesList& list) {
    if (list.rules.size() > rules_listed) {
      list.rules.resize(rules_listed);
      list.more = true;
    }
    return strings(list.rules);
  };
  json::array folders;
  if (folders_setting && folders_setting->is_array()) {
    const auto& list = folders_setting->get_array();
    // One element that is not text drops the whole list, since get_string below needs text in
    // each.
    bool all_text = std::all_of(list.begin(), list.end(), [](const json::value& v) { return v.is_string(); });
    for (const auto& v : all_text ? list : json::array{}) {
      fs::path folder(std::string(v.get_string()));
      // The list is also empty when the file's bytes do not match the digest saved for it, so such
      // a folder is not shown.
      auto rules = read_folder_rules_list(data, folder);
      if (rules.rules.empty()) continue;
      json::object entry{
          {"folder", v.get_string()}, {"rules", shown(rules)}, {"files", strings(agent_files_in(folder))}};
      // shown has run by now and may have set `more` itself, so this test must come after it.
      if (rules.more) entry["left_out"] = left_out_text;
      folders.push_back(std::move(entry));
    }
  }
  RulesList everywhere = read_rules(everywhere_rules_path(data));
  json::object out;
  out["everywhere"] = shown(everywhere);
  out["folders"] = std::move(folders);
  // Measures the prompt built without a folder, which stops at the budget, so rules that do not
  // fit are not counted. A prompt of 401 characters gives (401 + 3) / 4 = 101 tokens.
  out["tokens"] = estimate_tokens(rules_prompt(data, std::nullopt));
  out["budget"] = rules_budget;
  out["max"] = rule_max_chars;
  if (everywhere.more) out["left_out"] = left_out_text;
  return out;
}

Result<std::vector<std::string>> add_rule(const fs::path& data, const std::optional<fs::path>& folder,
                                          std::string_view text) {
  auto rule = clean_rule(text);
  if (!rule) return fail(rule.error());
  auto saved = change_rules(data, folder, [&](std::vector<std::string>& rules) -> Result<bool> {
    // A rule already in the list is a success without a write, and the agent files below are still
    // handed the rule.
    if (std::find(rules.begin(), rules.end(), *rule) != rules.end()) return false;
    rules.push_back(*rule);
    return true;
  });
  if (!saved) return fail(saved.error());
  if (!folder) return std::vector<std::string>{"rules.md in Corvella"};
  std::vector<std::string> places{".corvella/rules.md"};
  // Every name is tried: a missing one is skipped, and one that links out of the folder is refused.
  for (auto name : agent_rule_files) {
    auto edited = edit_rules_section(*folder / name, std::nullopt, *rule);
    if (!edited) return fail(edited.error());
    if (*edited) places.emplace_back(name);
  }
  return places;
}

// Replaces the rule `old`, or deletes it when `now` is none. `old` is compared without cleaning,
// so it has to be the exact text as listed.
Result<> change_rule(const fs::path& data, const std::optional<fs::path>& folder, std::string_view old,
                     const std::optional<std::string>& now) {
  // Cleaned before change_rules is called, so that a refused text touches no file.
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
      // Tested before the search for a duplicate: that search would find the rule itself, and the
      // rule would be erased.
      return false;
    } else if (std::find(rules.begin(), rules.end(), *cleaned) != rules.end()) {
      // With the rules A and B, changing A to B erases A and leaves the one B.
      folded = true;
      rules.erase(at);
    } else {
      *at = *cleaned;
    }
    return true;
  });
  if (!saved) return saved;
  // The everywhere list has no agent files to follow it, and an unchanged rule needs no edit in
  // them.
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
  // The lambda takes the locals by reference, which holds because they live in the coroutine's
  // frame while it waits here for the result.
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
    // The check can succeed without a folder, which means everywhere when adding or changing; here
    // there must be one to look in.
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
  // When this is absent, change_rule deletes the old rule.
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
