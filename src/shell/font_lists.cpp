#include "shell/font_lists.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

namespace corvella::fonts {

namespace {

constexpr std::array<std::string_view, 18> generic_families{
    "serif",    "sans-serif",    "monospace",    "cursive",    "fantasy", "system-ui",
    "ui-serif", "ui-sans-serif", "ui-monospace", "ui-rounded", "emoji",   "math",
    "fangsong", "inherit",       "initial",      "unset",      "revert",  "revert-layer"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool generic(std::string_view name) {
  const std::string low = lower(name);
  return low.starts_with("-webkit-") || std::ranges::find(generic_families, low) != generic_families.end();
}

// The index just past the string that starts at `at`.
std::size_t past_string(std::string_view s, std::size_t at) {
  const char quote = s[at];
  std::size_t i = at + 1;
  while (i < s.size() && s[i] != quote) i += s[i] == '\\' ? 2 : 1;
  return std::min(i + 1, s.size());
}

// The index just past the comment that starts at `at`.
std::size_t past_comment(std::string_view s, std::size_t at) {
  const std::size_t end = s.find("*/", at + 2);
  return end == std::string_view::npos ? s.size() : end + 2;
}

bool comment_at(std::string_view s, std::size_t i) {
  return s[i] == '/' && i + 1 < s.size() && s[i + 1] == '*';
}

// The value's items between its top-level commas.
std::vector<std::string_view> items_of(std::string_view value) {
  std::vector<std::string_view> items;
  std::size_t from = 0;
  int parens = 0;
  for (std::size_t i = 0; i < value.size();) {
    const char c = value[i];
    if (c == '"' || c == '\'') {
      i = past_string(value, i);
      continue;
    }
    if (comment_at(value, i)) return {};  // a list with comments in it is left as it is
    if (c == '(') ++parens;
    if (c == ')' && parens > 0) --parens;
    if (c == ',' && parens == 0) {
      items.push_back(value.substr(from, i - from));
      from = i + 1;
    }
    ++i;
  }
  items.push_back(value.substr(from));
  return items;
}

// The family an item names when it is one name: a string without escapes, or plain words.
std::optional<std::string> family_of(std::string_view item) {
  item = trim(item);
  if (item.empty()) return std::nullopt;
  if (item.front() == '"' || item.front() == '\'') {
    if (item.size() < 2 || item.back() != item.front()) return std::nullopt;
    std::string_view inner = item.substr(1, item.size() - 2);
    if (inner.find_first_of("\\\"'") != std::string_view::npos) return std::nullopt;
    return std::string(inner);
  }
  std::string name;
  for (char c : item) {
    if (is_space(c)) {
      if (!name.ends_with(' ')) name += ' ';
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return std::nullopt;
    name += c;
  }
  return name;
}

bool missing(std::string_view item, const FamilyPresent& present) {
  auto name = family_of(item);
  return name && !generic(*name) && !present(*name);
}

// Where the shorthand's first item has its family: a string at its end after the sizes.
std::optional<std::size_t> shorthand_family_at(std::string_view item) {
  while (!item.empty() && is_space(item.back())) item.remove_suffix(1);
  if (item.size() < 2 || (item.back() != '"' && item.back() != '\'')) return std::nullopt;
  const std::size_t open = item.rfind(item.back(), item.size() - 2);
  if (open == std::string_view::npos || open == 0 || !is_space(item[open - 1])) return std::nullopt;
  return open;
}

enum class List { family, shorthand, custom };

// The value with the missing families taken out of its list, or nothing when it stays as it is.
std::optional<std::string> rewritten(std::string_view value, List kind, const FamilyPresent& present) {
  std::vector<std::string_view> items = items_of(value);
  if (items.size() < 2) return std::nullopt;
  if (kind == List::custom) {
    // Only a font list: every item a name or a var(), the last a generic family.
    auto last = family_of(items.back());
    if (!last || !generic(*last)) return std::nullopt;
  }
  std::string_view sizes;  // the shorthand's style, weight and size before its first family
  if (kind == List::shorthand) {
    auto at = shorthand_family_at(items.front());
    if (!at) return std::nullopt;
    sizes = trim(items.front().substr(0, *at));
    items.front() = items.front().substr(*at);
  }
  std::vector<std::string_view> kept;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (i + 1 == items.size() || !missing(items[i], present)) kept.push_back(trim(items[i]));
  if (kept.size() == items.size()) return std::nullopt;
  std::size_t lead = 0;
  while (lead < value.size() && is_space(value[lead])) ++lead;
  std::size_t tail = value.size();
  while (tail > lead && is_space(value[tail - 1])) --tail;
  std::string out(value.substr(0, lead));
  if (!sizes.empty()) {
    out += sizes;
    out += ' ';
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += ", ";
    out += kept[i];
  }
  out += value.substr(tail);
  return out;
}

// Which font list a declaration's property holds, if any.
std::optional<List> list_of(std::string_view property) {
  if (property.starts_with("--")) return List::custom;
  const std::string low = lower(property);
  if (low == "font-family") return List::family;
  if (low == "font") return List::shorthand;
  return std::nullopt;
}

// The declaration's value rewritten, and where in it the value begins; nothing when it stays.
std::optional<std::pair<std::size_t, std::string>> rewritten_declaration(std::string_view statement,
                                                                         const FamilyPresent& present) {
  const std::size_t colon = statement.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view property = trim(statement.substr(0, colon));
  if (property.empty() || !std::ranges::all_of(property, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
      }))
    return std::nullopt;
  auto kind = list_of(property);
  if (!kind) return std::nullopt;
  auto value = rewritten(statement.substr(colon + 1), *kind, present);
  if (!value) return std::nullopt;
  return std::pair{colon + 1, std::move(*value)};
}

}  // namespace

std::string without_missing_families(std::string_view css, const FamilyPresent& present) {
  if (css.find("@font-face") != std::string_view::npos) return std::string(css);
  std::string out;
  out.reserve(css.size());
  std::size_t copied = 0;  // css before this is in out
  std::size_t start = 0;   // where the statement being read began
  int parens = 0;
  auto statement_ends = [&](std::size_t end) {
    auto changed = rewritten_declaration(css.substr(start, end - start), present);
    if (!changed) return;
    out.append(css.substr(copied, start + changed->first - copied));
    out += changed->second;
    copied = end;
  };
  for (std::size_t i = 0; i < css.size();) {
    const char c = css[i];
    if (c == '"' || c == '\'') {
      i = past_string(css, i);
      continue;
    }
    if (comment_at(css, i)) {
      const bool leading = trim(css.substr(start, i - start)).empty();
      i = past_comment(css, i);
      if (leading) start = i;
      continue;
    }
    if (c == '(') ++parens;
    if (c == ')' && parens > 0) --parens;
    if (parens == 0 && (c == '{' || c == ';' || c == '}')) {
      if (c != '{') statement_ends(i);
      start = i + 1;
    }
    ++i;
  }
  statement_ends(css.size());
  out.append(css.substr(copied));
  return out;
}

}  // namespace corvella::fonts
