/*
 * Gathers rules files, skills and Claude's memory notes from disk into one graph of cells and
 * links, and remembers the paths it has shown. build_hive_map passes one HiveBuilder through the
 * steps in turn; they make their cells in its arena and hand them to add_node, which drops
 * repeated ids and records paths. The recorded paths are shared by all maps of the process under
 * their own lock, and on_a_map answers from them. Links name their ends only by id, so the
 * lower-case keys must be built the same way wherever a cell is meant.
 */
#include "hive/map.h"

#include <sys/stat.h>

#include <cstring>
#include <mutex>

#include "hive/memory.h"
#include "util/text.h"

namespace corvella::hive {

namespace fs = std::filesystem;

namespace {

// Only the first 400 distinct folders are searched for rules files; later ones still count when
// memory notes are matched to their folder.
constexpr std::size_t max_rule_folders = 400;
// "claude" must stay first: add_skills stops after the first engine for a Claude-only skill. A
// name added here also needs its id in model_id, which answers with the claude id for a name it
// does not know.
constexpr const char* engines[] = {"claude", "codex", "gemini"};

// The lock covers look-ups as well as inserts, since maps are built on blocking workers while the
// set is shared.
struct ShownPaths {
  std::mutex lock;
  TextSet paths;
};

// One set for the whole run, made at first use, never emptied.
ShownPaths& shown_paths() {
  static ShownPaths shown;
  return shown;
}

struct RulesFile {
  const char* relative;
  const char* name;
  std::vector<const char*> readers;
};

// A folder with both .corvella/rules.md and CLAUDE.md gives two cells and four "reads" links:
// three from the first file, one from the second.
const RulesFile rules_files[] = {
    {".corvella/rules.md", "rules.md", {"claude", "codex", "gemini"}},
    {"CLAUDE.md", "CLAUDE.md", {"claude"}},
    {"AGENTS.md", "AGENTS.md", {"codex"}},
    {"GEMINI.md", "GEMINI.md", {"gemini"}},
};

std::string slashed(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string_view without_trailing_slashes(std::string_view folder) {
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.remove_suffix(1);
  return folder;
}

// The folder's last component as the user typed it, trailing slashes ignored; empty for "/".
std::string last_component(std::string_view folder) {
  std::string_view trimmed = without_trailing_slashes(folder);
  auto cut = trimmed.find_last_of("/\\");
  return lossy_utf8(cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1));
}

// The cell id of one of `engines`.
const std::string& model_id(std::string_view engine) {
  static const std::string ids[] = {"model:claude", "model:codex", "model:gemini"};
  // substr(6) skips "model:", so "codex" is compared with the end of "model:codex".
  for (const auto& id : ids)
    if (std::string_view(id).substr(6) == engine) return id;
  return ids[0];
}

void add_everywhere_rules(HiveBuilder& b, const fs::path& data) {
  fs::path file = data / "rules.md";
  if (!is_plain_file(file)) return;
  add_node(b, json::object({{"id", "rule:everywhere"},
                            {"kind", "rule"},
                            {"name", "Everywhere rules"},
                            {"sub", "rules.md, every chat"},
                            {"path", path_text(file)},
                            {"at", file_time(file)}},
                           b.sp));
  // "brain" and the model ids are only link ends in this map; no cell is made for them here.
  add_link(b, "rule:everywhere", "brain", "rule");
  for (const char* engine : engines) add_link(b, "rule:everywhere", model_id(engine), "reads");
}

// The folder and a relative name, as fs::path's "/" joins them, without taking the path apart.
std::string joined(const std::string& folder, std::string_view relative) {
  std::string out;
  out.reserve(folder.size() + 1 + relative.size());
  out.append(folder);
  // The folder "/" already ends in its slash, so it gives "/CLAUDE.md" with a single one.
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(relative);
  return out;
}

void add_folder_rules(HiveBuilder& b, const std::string& folder) {
  std::string folder_id = folder_node_id(folder);
  std::string sub;
  for (const auto& row : rules_files) {
    std::string file = joined(folder, row.relative);
    FileFacts facts = file_facts(file.c_str());
    if (!facts.plain) continue;
    if (sub.empty()) sub = "Rules in " + last_component(folder);
    std::string shown = lossy_utf8(file);
    // The id is lower-cased but the path is not: on_a_map compares the path text exactly as it was
    // shown.
    std::string file_id = "file:" + lower_key(slashed(shown));
    json::object node(b.sp);
    // The arena does not reuse freed space, so growing the object step by step would leave its old
    // tables there until the map is freed.
    node.reserve(7);
    node.emplace("id", file_id);
    node.emplace("kind", "rule");
    node.emplace("name", row.name);
    node.emplace("sub", sub);
    node.emplace("path", shown);
    node.emplace("at", std::move(facts.at));
    node.emplace("folder", folder_id);
    add_node(b, std::move(node));
    add_link(b, folder_id, file_id, "rule");
    for (const char* engine : row.readers) add_link(b, file_id, model_id(engine), "reads");
  }
}

// symlink_status does not follow a link, so a link to a folder answers false, as does a path that
// cannot be looked at.
bool is_plain_folder(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// The skill's SKILL.md (or its folder) in the first of the apps' skill folders that holds it.
std::optional<fs::path> skill_place(const fs::path& home, const std::string& name) {
  if (home.empty()) return std::nullopt;
  for (const char* app : {".claude", ".agents", ".codex"}) {
    fs::path folder = home / app / "skills" / name;
    if (!is_plain_folder(folder)) continue;
    fs::path file = folder / "SKILL.md";
    return is_plain_file(file) ? file : folder;
  }
  return std::nullopt;
}

// Entries that are not objects, or lack a non-empty text name, are passed over. The other fields
// are optional, and one of the wrong type counts as absent.
void add_skills(HiveBuilder& b, const fs::path& home, const json::array& skills) {
  for (const auto& entry : skills) {
    const json::object* e = entry.if_object();
    if (!e) continue;
    const json::value* name_value = e->if_contains("name");
    if (!name_value || !name_value->is_string() || name_value->as_string().empty()) continue;
    std::string name(name_value->as_string());
    std::string lower = lower_key(name);
    bool advisor = lower.starts_with("advisor");
    const json::value* on_value = e->if_contains("on");
    bool off = on_value && on_value->is_bool() && !on_value->as_bool();
    const json::value* from = e->if_contains("from");
    std::string sub = std::string(advisor ? "Divevuv" : "Skill") + " from " +
                      (from && from->is_string() ? std::string(from->as_string()) : std::string());
    if (off) sub += ", switched off";
    auto place = skill_place(home, name);
    std::string id = "skill:" + lower;
    // A skill found in none of the app folders still gets its cell, with null for path and time;
    // add_node then has no path to remember.
    add_node(b, json::object({{"id", id},
                              {"kind", advisor ? "advisor" : "skill"},
                              {"name", name},
                              {"sub", sub},
                              {"path", place ? json::value(path_text(*place)) : json::value(nullptr)},
                              {"at", place ? file_time(*place) : json::value(nullptr)},
                              {"off", off}},
                             b.sp));
    // A switched-off skill hangs on the brain alone, so the map shows no engine using it.
    if (off) {
      add_link(b, id, "brain", "skill");
      continue;
    }
    const json::value* claude_only = e->if_contains("claudeOnly");
    bool only_claude = claude_only && claude_only->is_bool() && claude_only->as_bool();
    for (const char* engine : engines) {
      add_link(b, id, model_id(engine), "skill");
      if (only_claude) break;
    }
  }
}

}  // namespace

void add_node(HiveBuilder& builder, json::object node) {
  const json::value* id_value = node.if_contains("id");
  std::string id = id_value && id_value->is_string() ? std::string(id_value->as_string()) : std::string();
  // The insert tells in one step whether the id is new. A node without a text id counts as having
  // the empty id, so only the first such node would stay.
  if (!builder.ids.insert(std::move(id)).second) return;
  // The view taken here points into the node, so this has to come before the node is moved into
  // the list.
  if (const json::value* path = node.if_contains("path"); path && path->is_string()) {
    std::string_view text = path->as_string();
    ShownPaths& shown = shown_paths();
    std::lock_guard hold(shown.lock);
    if (!shown.paths.contains(text)) shown.paths.emplace(text);
  }
  builder.nodes.emplace_back(std::move(node));
}

// Appends [one, other, kind] without checking for repeats or for cells at either end; a caller
// that wants each pair once must see to it, as add_note_lines does.
void add_link(HiveBuilder& builder, std::string_view one, std::string_view other, std::string_view kind) {
  json::array link(builder.sp);
  link.reserve(3);
  link.emplace_back(one);
  link.emplace_back(other);
  link.emplace_back(kind);
  builder.links.emplace_back(std::move(link));
}

// "C:\Code\App\" becomes "folder:c:/code/app", and "/" loses its only slash and becomes "folder:".
std::string folder_node_id(std::string_view folder) {
  return "folder:" + lower_key(lossy_utf8(without_trailing_slashes(slashed(folder))));
}

std::string lower_key(std::string_view text) {
  // The word arithmetic below needs every byte under 0x80, so a single other byte sends the whole
  // text to lower_text.
  if (ascii_run(text) != text.size()) return lower_text(text);
  std::string out(text);
  char* p = out.data();
  std::size_t i = 0, n = out.size();
  // Eight ASCII bytes at a time: a byte from 'A' to 'Z' gets its 0x20 bit, every other byte is kept.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p + i, 8);
    // With bytes under 0x80 no sum carries into its neighbour. The first sum sets the high bit
    // from 'A' up (0x41 + 0x3F = 0x80), the second from '[' up (0x5B + 0x25 = 0x80, while 'Z'
    // gives 0x7F). The bit is left only for 'A' to 'Z', and 0x80 shifted right by two is the 0x20
    // to set.
    std::uint64_t upper = (word + 0x3F3F3F3F3F3F3F3FULL) & ~(word + 0x2525252525252525ULL) & 0x8080808080808080ULL;
    word |= upper >> 2;
    std::memcpy(p + i, &word, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] >= 'A' && p[i] <= 'Z' ? p[i] - 'A' + 'a' : p[i]);
  return out;
}

std::size_t ascii_run(std::string_view text) {
  constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    // Some byte of these eight is not ASCII; the byte loop below finds which one, and also handles
    // a tail shorter than a word.
    if (word & high_bits) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

bool valid_text(std::string_view text) {
  // An ASCII run ends where the next character begins, so the rest can be checked on its own.
  std::size_t plain = ascii_run(text);
  return plain == text.size() || is_valid_utf8(text.substr(plain));
}

json::value file_time(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return nullptr;
  // 1,700,000,000 s and 250,999,999 ns give 1,700,000,000,250: the part below a millisecond is
  // cut, not rounded.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

json::value file_time(const fs::path& path) { return file_time(path.c_str()); }

json::value file_time(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return nullptr;
  return file_time(st);
}

FileFacts file_facts(const char* path) {
  FileFacts facts;
  struct stat st {};
  if (::lstat(path, &st) != 0) return facts;
  facts.plain = S_ISREG(st.st_mode);
  facts.link = S_ISLNK(st.st_mode);
  facts.size = static_cast<std::uintmax_t>(st.st_size);
  // lstat gives the link's own time, so a link is looked at again through stat; one whose target
  // is gone gets null.
  facts.at = facts.link ? file_time(path) : file_time(st);
  return facts;
}

bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

json::object build_hive_map(const fs::path& home, const fs::path& data,
                            const std::vector<std::string>& folders, const json::array* skills) {
  std::vector<std::string> distinct;
  // "/a/b" and "/a/b/" share one id and count as one folder; the spelling that came first is used
  // from here on.
  TextSet seen;
  for (const auto& f : folders)
    if (seen.insert(folder_node_id(f)).second) distinct.push_back(f);

  HiveBuilder b;
  add_everywhere_rules(b, data);
  for (std::size_t i = 0; i < distinct.size() && i < max_rule_folders; ++i) add_folder_rules(b, distinct[i]);
  if (!home.empty()) add_claude_memory(b, home, distinct);
  if (skills) add_skills(b, home, *skills);
  json::storage_ptr sp = b.sp;
  return json::object({{"nodes", std::move(b.nodes)}, {"links", std::move(b.links)}}, sp);
}

bool on_a_map(std::string_view path) {
  ShownPaths& shown = shown_paths();
  std::lock_guard hold(shown.lock);
  return shown.paths.contains(path);
}

}  // namespace corvella::hive
