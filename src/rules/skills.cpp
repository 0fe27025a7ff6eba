/*
 * Finds the user's skills, decides which of them are on, and builds the skills page's record. A
 * scan lists the source folders in a fixed order, reads the SKILL.md in their subfolders, keeps
 * one entry per name and swaps the finished list in under skills.lock; the tool servers follow,
 * and only then is the scanned mark set. The switches live in the store's settings and not in the
 * entries, so a new scan leaves the user's choices alone, and skill_is_on joins the two at each
 * reading.
 */
#include "rules/skills.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "store/settings.h"
#include "util/control_chars.h"
#include "util/text.h"

namespace corvella::rules {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t longest_name = 80;
constexpr std::size_t longest_about = 120;

// The label part that stands for Claude's web chat: these skills came with the user's Claude account.
constexpr const char* web_label = "(from your Claude account)";

// Tools that only Claude's own apps offer: a skill that names one cannot work in the other chats.
constexpr std::string_view claude_only_tools[] = {"mcp__claude-in-chrome", "mcp__computer-use", "mcp__Claude_Browser",
                                                  "mcp__remote-devices"};

// The label the page shows for a place, and the folder whose direct subfolders are each tried as a
// skill.
struct SkillSource {
  std::string from;
  fs::path folder;
};

std::string_view trim_ascii(std::string_view s) {
  static constexpr std::string_view space = " \t\n\v\f\r";
  auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// A name that is empty, longer than 80 bytes, or holds a space, a slash or a non-ASCII byte is
// turned down, and read_sources then leaves that skill out.
bool good_name(std::string_view name) {
  if (name.empty() || name.size() > longest_name) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':';
  });
}

// The whole file, or nothing when it is missing, unreadable or not a plain file.
std::optional<std::string> read_text_file(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when a FIFO stands in the file's place;
  // the fstat below then turns it down. Checking the open descriptor, not the path, makes sure the
  // file checked is the file read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes;
  // The size is only a hint for the buffer. The loop reads until read gives 0, so a file that
  // grows or shrinks meanwhile is still taken to its end.
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string last_component(const fs::path& p) { return lossy_utf8(p.filename().native()); }

// One source per install record of Claude's plugins, in the file's order.
void plugin_sources(const fs::path& claude, std::vector<SkillSource>& out) {
  // A missing file, broken JSON or an unexpected shape adds no plugin source, and the scan goes on
  // with the other places.
  auto bytes = read_text_file(claude / "plugins" / "installed_plugins.json");
  if (!bytes) return;
  std::string_view text = *bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return;
  const json::value* plugins = parsed->get_object().if_contains("plugins");
  if (!plugins || !plugins->is_object()) return;
  for (const auto& item : plugins->get_object()) {
    std::string_view key = item.key();
    // The label drops what follows the first "@": "deploy@team" gives "Claude plugin deploy". A
    // key without "@" is kept whole, since find then gives npos.
    std::string name(key.substr(0, key.find('@')));
    if (!item.value().is_array()) continue;
    for (const auto& record : item.value().get_array()) {
      const json::value* path = record.is_object() ? record.get_object().if_contains("installPath") : nullptr;
      if (!path || !path->is_string()) continue;
      out.push_back({"Claude plugin " + name, fs::path(std::string(path->get_string())) / "skills"});
    }
  }
}

// The order decides who wins: read_sources keeps the first skill of a name and lists later places
// under `also`, so moving a line here changes which copy is used. The two "synced" folders need
// their own loops because list_subfolders goes down just one level. An empty home gives no
// sources, rather than paths relative to the working folder.
std::vector<SkillSource> skill_sources(const fs::path& home) {
  std::vector<SkillSource> out;
  if (home.empty()) return out;
  const fs::path claude = home / ".claude";
  out.push_back({"Claude", claude / "skills"});
  plugin_sources(claude, out);
  for (const auto& group : list_subfolders(claude / "plugins" / "synced"))
    for (const auto& plugin : list_subfolders(group))
      out.push_back({"Claude plugin " + last_component(plugin) + " " + web_label, plugin / "skills"});
  for (const auto& synced : list_subfolders(claude / "skills" / "synced"))
    out.push_back({std::string("Claude ") + web_label, synced});
  out.push_back({"Shared folder (.agents)", home / ".agents" / "skills"});
  out.push_back({"ChatGPT (Codex)", home / ".codex" / "skills"});
  out.push_back({"Gemini", home / ".gemini" / "config" / "skills"});
  return out;
}

// Searches the whole SKILL.md, body as well as header, so one mention anywhere is enough. The
// result sets only the default in skill_is_on; the user can still switch such a skill on.
bool mentions_claude_only_tool(std::string_view text) {
  return std::ranges::any_of(claude_only_tools, [&](std::string_view t) { return text.find(t) != std::string_view::npos; });
}

std::vector<SkillEntry> read_sources(const std::vector<SkillSource>& sources) {
  std::vector<SkillEntry> list;
  std::unordered_map<std::string, std::size_t> by_name;  // the name in ASCII lower case -> its entry
  for (const auto& source : sources) {
    for (const auto& folder : list_subfolders(source.folder)) {
      auto text = read_text_file(folder / "SKILL.md");
      if (!text || !is_valid_utf8(*text)) continue;
      FrontMatter header = read_front_matter(*text);
      std::string raw = header.name ? *header.name : last_component(folder);
      std::string_view name = raw;
      // Only the part after the last colon is the name: "tools:Review" becomes "Review". It is
      // checked after the cut, so "tools:" leaves an empty name and the skill is left out.
      if (auto colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
      if (!good_name(name)) continue;
      // The map takes list.size() as the index of the entry pushed below, so nothing may skip that
      // push once the key is fresh. With "Review" already listed from Claude, a "review" from
      // Gemini adds "Gemini" to its `also` and no second entry.
      auto [seen, fresh] = by_name.try_emplace(ascii_lower(name), list.size());
      if (!fresh) {
        list[seen->second].also.push_back(source.from);
        continue;
      }
      list.push_back(SkillEntry{std::string(name), folder, source.from, skill_about(header.description), {},
                                mentions_claude_only_tool(*text)});
    }
  }
  // Names are ASCII here, so lower-casing them byte by byte is their full lower case; each is unique.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(by_name.size());
  for (auto& [key, at] : by_name) keys.emplace_back(key, at);
  std::ranges::sort(keys);
  std::vector<SkillEntry> sorted;
  sorted.reserve(list.size());
  for (const auto& [key, at] : keys) sorted.push_back(std::move(list[at]));
  return sorted;
}

// The pointer leads into `setting`, so the caller must keep that value alive while using it. Null
// means no switches are stored, and each skill then has its default.
const json::value* switches_of(const std::optional<json::value>& setting) {
  return setting && setting->is_object() ? &*setting : nullptr;
}

}  // namespace

// Keeps the first sentence with its full stop: "Makes slides. Use it for talks." gives "Makes
// slides." If that is over 120 characters, it is cut to 119 and then back to the last space, which
// leaves room for the ellipsis. A text without a space is cut inside the word.
std::string skill_about(std::string_view description) {
  std::string one = fold_white_space(description);
  if (auto stop = one.find(". "); stop != std::string::npos) one.resize(stop + 1);
  if (char_count(one) <= longest_about) return one;
  std::string cut(first_chars(one, longest_about - 1));
  if (auto space = cut.rfind(' '); space != std::string::npos) cut.resize(space);
  while (!cut.empty() && (cut.back() == ',' || cut.back() == ';' || cut.back() == ':')) cut.pop_back();
  return cut + "\u2026";
}

// The first line that starts with the key and a colon wins. An indented line never matches, nor
// does "names:" when the key is "name".
std::optional<std::string> front_matter_field(const std::vector<std::string_view>& lines, std::string_view key) {
  auto at = std::ranges::find_if(lines, [&](std::string_view line) {
    return line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':';
  });
  if (at == lines.end()) return std::nullopt;
  std::string value(trim_ascii(at->substr(key.size() + 1)));
  // An empty value or a block mark (">" or "|", with whatever follows it) means the text is on the
  // next lines. Indented and blank ones are joined by single spaces, up to the first line that
  // starts in column one. Line breaks are thus lost for "|" too.
  if (value.empty() || value.front() == '>' || value.front() == '|') {
    value.clear();
    bool first = true;
    for (auto next = at + 1; next != lines.end(); ++next) {
      std::string_view line = *next;
      std::string_view trimmed = trim_ascii(line);
      if (!(line.starts_with(' ') || line.starts_with('\t') || trimmed.empty())) break;
      if (!first) value += ' ';
      value += trimmed;
      first = false;
    }
  }
  std::string_view v = trim_ascii(value);
  bool quoted = v.size() >= 2 && ((v.front() == '\'' && v.back() == '\'') || (v.front() == '"' && v.back() == '"'));
  if (quoted) v = v.substr(1, v.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Drops the backslash before a double quote, so \"hi\" becomes "hi"; other backslashes stay.
    if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '"') continue;
    out += v[i];
  }
  out = std::string(trim_ascii(out));
  // A field with nothing in it counts as absent, so an empty "name:" falls back to the folder's
  // name in read_sources.
  if (out.empty()) return std::nullopt;
  return out;
}

FrontMatter read_front_matter(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Lines end at LF, without a CR just before it: the same as reading the text with every CR LF made LF.
  auto next_line = [&text]() -> std::optional<std::string_view> {
    // A null data pointer marks the end, not an empty view: a text that ends in LF leaves an empty
    // view that still points into it and gives one last empty line.
    if (text.data() == nullptr) return std::nullopt;
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos)
      text = std::string_view();
    else
      text.remove_prefix(end + 1);
    if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
    return line;
  };
  FrontMatter out;
  auto first = next_line();
  if (!first || trim_ascii(*first) != "---") return out;
  std::vector<std::string_view> header;
  // The lines are views into the caller's text, so no line is copied. Without a closing "---" the
  // rest of the file is taken as the header.
  for (auto line = next_line(); line && trim_ascii(*line) != "---"; line = next_line()) header.push_back(*line);
  // Another program's file: a zero byte there would cut the coding agent's instructions short.
  out.name = front_matter_field(header, "name");
  if (out.name) out.name = without_control_chars(*out.name);
  out.description = without_control_chars(front_matter_field(header, "description").value_or(""));
  return out;
}

// Links to folders count, as is_directory follows them. A folder that is missing or cannot be
// opened gives an empty list. The sort matters because directory order is not fixed, and the first
// of two equal names wins in read_sources.
std::vector<fs::path> list_subfolders(const fs::path& folder) {
  std::vector<fs::path> out;
  if (folder.empty()) return out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind) && !kind) out.push_back(it->path());
  }
  std::ranges::sort(out, [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return out;
}

void scan_skills(SkillsList& skills, const fs::path& home) {
  std::vector<SkillEntry> list = read_sources(skill_sources(home));
  {
    std::unique_lock hold(skills.lock);
    skills.skills = std::move(list);
  }
  hub::ServerHomes homes = hub::server_homes_from_environment();
  // When the home passed in is not the environment's, the servers must be looked for under the
  // same home as the skills. A CODEX_HOME that is set and not empty still decides the codex place.
  if (homes.home != home) {
    const char* codex = std::getenv("CODEX_HOME");
    if (!codex || !*codex) homes.codex = home.empty() ? fs::path() : home / ".codex";
    homes.home = home;
  }
  hub::scan_tool_servers(skills.servers, homes);
  if (skills.store) hub::servers_off_setting(skills.servers, *skills.store);
  // Readers that see the mark see the servers too.
  skills.scanned.store(true, std::memory_order_release);
}

void scan_skills(SkillsList& skills) {
  fs::path home;
  // A HOME that is unset or relative leaves the home empty; the scan then still runs and replaces
  // the list with an empty one.
  if (const char* h = std::getenv("HOME"); h && fs::path(h).is_absolute()) home = h;
  scan_skills(skills, home);
}

// A stored true or false decides. Without one, or with a value of another type, the skill is on
// unless it is claude_only. The lookup is by the exact name, case included.
bool skill_is_on(const SkillEntry& skill, const json::value* switches) {
  const json::value* on = switches && switches->is_object() ? switches->get_object().if_contains(skill.name) : nullptr;
  if (on && on->is_bool()) return on->get_bool();
  return !skill.claude_only;
}

std::optional<json::value> skill_switch_setting(SkillsList& skills) {
  if (!skills.store) return std::nullopt;
  return setting_value(*skills.store, "skills");
}

std::vector<SkillEntry> skill_switches(SkillsList& skills) {
  auto setting = skill_switch_setting(skills);
  std::vector<SkillEntry> out;
  std::shared_lock hold(skills.lock);
  for (const auto& skill : skills.skills)
    if (skill_is_on(skill, switches_of(setting))) out.push_back(skill);
  return out;
}

Result<> set_skill_switch(SkillsList& skills, std::string_view name, bool on) {
  {
    std::shared_lock hold(skills.lock);
    // Only a listed name, in its exact case, gets a switch, so the settings do not collect unknown
    // names. The lock is let go before the settings are written, so a slow write does not hold up
    // a scan.
    if (std::ranges::none_of(skills.skills, [&](const SkillEntry& e) { return e.name == name; }))
      return fail("There is no such skill");
  }
  if (!skills.store) return fail("Not ready");
  // The store's read-change-write: a settings file that is there but cannot be read fails here and is
  // left alone, rather than being replaced by one that holds only the switches.
  return change_section(*skills.store, "settings", [&](json::object& settings) {
    json::value& member = settings["skills"];
    // A "skills" member of another shape holds no switches; it gives way to one that does.
    if (!member.is_object()) member = json::object{};
    member.get_object()[name] = on;
    return true;
  });
}

json::object skills_page_record(SkillsList& skills) {
  auto setting = skill_switch_setting(skills);
  json::array list;
  {
    std::shared_lock hold(skills.lock);
    for (const auto& s : skills.skills) {
      json::array also;
      for (const auto& a : s.also) also.emplace_back(a);
      list.push_back(json::object{{"name", s.name},
                                  {"about", s.about},
                                  {"from", s.from},
                                  {"also", std::move(also)},
                                  {"claudeOnly", s.claude_only},
                                  {"on", skill_is_on(s, switches_of(setting))}});
    }
  }
  std::vector<std::string> off = skills.store ? hub::servers_off_setting(skills.servers, *skills.store)
                                              : std::vector<std::string>{};
  json::array servers;
  {
    std::shared_lock hold(skills.servers.servers_lock);
    for (const auto& s : skills.servers.servers) {
      // Only "stdio" and "http" servers are shared by the three apps, and those are on unless
      // named in `off`. Any other kind always shows as not on, with the apps from its own `who`
      // list.
      bool shared = s.kind == "stdio" || s.kind == "http";
      json::array who;
      if (shared)
        for (const char* app : {"claude", "codex", "gemini"}) who.emplace_back(app);
      else
        for (const auto& w : s.who) who.emplace_back(w);
      servers.push_back(json::object{{"name", s.name},
                                     {"from", s.from},
                                     {"kind", s.kind},
                                     {"shared", shared},
                                     {"on", shared && std::ranges::find(off, s.name) == off.end()},
                                     {"who", std::move(who)},
                                     {"why", s.why}});
    }
  }
  json::array chrome;
  const std::pair<const char*, const char*> notes[] = {
      {"Claude",
       "Claude in Chrome: Anthropic's Chrome extension. It works your real Chrome with your sign-ins, but only for "
       "Claude, and only in Claude's own apps."},
      {"ChatGPT",
       "Codex's Chrome plugin and its own browser (and OpenAI's Atlas browser): only for ChatGPT, in OpenAI's apps. "
       "Corvella switches them off in its ChatGPT chats."},
      {"Gemini", "Gemini in Chrome and Antigravity's browser agent: only for Gemini, in Google's apps."},
      {"Corvella",
       "Corvella's own built-in browser (being built) works the same for all three models. A browser MCP server, such "
       "as Playwright's, added to Claude's settings shows up above and works for all three too."},
  };
  for (const auto& [who, what] : notes) chrome.push_back(json::object{{"who", who}, {"what", what}});
  return json::object{{"skills", std::move(list)}, {"servers", std::move(servers)}, {"chrome", std::move(chrome)}};
}

}  // namespace corvella::rules
