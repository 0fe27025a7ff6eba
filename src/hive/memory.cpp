/*
 * Finds the Markdown notes in the memory folders under .claude/projects, puts them on the map and
 * draws a line between notes where one links to the other. add_claude_memory first collects the
 * notes, up to a cap, with lower-case keys and the link targets from their text. Only then does
 * add_note_lines resolve the targets, because a note may point to one that is read later. Project
 * folders are matched to chat folders through folder_name_key, which turns a path into a dashed
 * name. Resolving works with pointers and views into the note list, so the list must not change
 * meanwhile.
 */
#include "hive/memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "rules/skills.h"
#include "util/text.h"

namespace corvella::hive {

namespace fs = std::filesystem;

namespace {

// What resolving links needs, lower-cased beforehand so that matching is plain comparison. targets
// stays empty when the note's text could not be used.
struct MemoryNote {
  std::string id;
  std::string folder_name;  // the project folder's name, lower-case
  std::string file_name;    // lower-case
  std::string stem;         // file_name without its ".md" endings
  std::string slash_path;   // the full path with forward slashes, lower-case
  std::string title;        // lower-case
  std::vector<std::string> targets;
};

bool ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string slashed(std::string_view text) {
  std::string out(text);
  std::ranges::replace(out, '\\', '/');
  return out;
}

// The name without its last extension; a name whose only "." leads it has none.
std::string without_extension(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Expects lower case and takes off every ending: "plan.md.md" gives "plan".
std::string_view without_md(std::string_view name) {
  while (name.ends_with(".md")) name.remove_suffix(3);
  return name;
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

struct NoteRead {
  json::value at;
  std::optional<std::string> text;  // only from a plain file small enough to read, and valid UTF-8
};

// The time and text of one note from one open file, so that what is checked is what is read: a link
// is not followed for the text (only for its time), and a pipe never blocks the open.
NoteRead read_note(const std::string& path) {
  NoteRead note;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // A link fails to open because of O_NOFOLLOW; this look by path follows it, so the note still
    // gets its target's time, but no text.
    note.at = file_time(path.c_str());
    return note;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return note;
  }
  note.at = file_time(st);
  // A folder, a pipe or a file over the limit keeps its time but gets no text, so its title comes
  // from the file name and it has no targets.
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > max_note_bytes) {
    ::close(fd);
    return note;
  }
  // No further than the size that was checked: a file that grew since is cut there.
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // One read may return less than asked, so reading goes on to the checked size, the end of the
  // file or an error; what arrived by then is kept.
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  // A file cut in the middle of a character is not valid UTF-8 and so counts as having no text.
  if (valid_text(text)) note.text = std::move(text);
  return note;
}

// The index file gets its fixed title whatever its front matter says. Otherwise a name in the
// front matter wins unless it is blank, and "plan.v2.md" without one is called "plan.v2".
std::string note_title(const std::string& file_name, const std::optional<std::string>& text) {
  if (ascii_lower(file_name) == "memory.md") return "Memory index";
  if (text) {
    auto header = rules::read_front_matter(*text);
    if (header.name && !trim_white_space(*header.name).empty()) return *header.name;
  }
  return without_extension(file_name);
}

// A link target taken apart once, before it is held against every note.
struct Wanted {
  // Views into the target, which must outlive them. "notes/plan.md" gives last "plan.md" and
  // last_stem "plan".
  std::string_view whole, last, last_stem;
  explicit Wanted(std::string_view target) : whole(target) {
    auto slash = target.rfind('/');
    last = slash == std::string_view::npos ? target : target.substr(slash + 1);
    last_stem = without_md(last);
  }
};

// File names are held against the last part of the target, with or without ".md", but a title must
// equal the whole target.
bool answers(const MemoryNote& note, const Wanted& wanted) {
  return note.file_name == wanted.last || note.stem == wanted.last_stem || note.title == wanted.whole;
}

// The notes of each project folder, in record order, so that the first look stays within one folder.
using ByFolder = std::unordered_map<std::string_view, std::vector<const MemoryNote*>>;

// Looks in the linking note's own folder first, then, for a target with a slash, for a full path
// that ends in it, and last through all notes. Within each step the earliest note wins; null means
// nothing matched.
const MemoryNote* find_target(const std::vector<MemoryNote>& notes, const ByFolder& by_folder,
                              const MemoryNote& from, const std::string& target) {
  const Wanted wanted(target);
  // at() throws for an unknown key, so by_folder must have been filled from the same notes that
  // from belongs to.
  for (const MemoryNote* n : by_folder.at(from.folder_name))
    if (answers(*n, wanted)) return n;
  if (target.find('/') != std::string::npos)
    for (const auto& n : notes)
      if (n.slash_path.ends_with(target)) return &n;
  for (const auto& n : notes)
    if (answers(n, wanted)) return &n;
  return nullptr;
}

void add_note_lines(HiveBuilder& b, const std::vector<MemoryNote>& notes) {
  ByFolder by_folder;
  for (const auto& n : notes) by_folder[n.folder_name].push_back(&n);
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  for (const auto& note : notes) {
    for (const auto& target : note.targets) {
      const MemoryNote* found = find_target(notes, by_folder, note, target);
      if (!found || found == &note) continue;
      // Ordering the two ids makes the pair the same from both sides: when A links to B and B
      // links to A, only the first one met adds a line. The swap touches just these views, so the
      // line still runs from the note that holds the link.
      std::string_view one = note.id, other = found->id;
      if (other < one) std::swap(one, other);
      if (!pairs.emplace(one, other).second) continue;
      add_link(b, note.id, found->id, "note");
    }
  }
}

// The display rule is written for Windows names ("C--Users-someone-code-x"); Claude Code on Linux
// names a folder under the home "-home-someone-code-x", so that prefix goes first.
std::optional<std::string_view> without_home_prefix(std::string_view name, std::string_view home_key) {
  // With the home key "-home-someone", "-home-someone-code-x" gives "code-x". The size check asks
  // for at least one character after the dash, so the home folder itself does not match.
  if (!home_key.empty() && name.size() > home_key.size() + 1 &&
      ascii_lower(name.substr(0, home_key.size())) == home_key && name[home_key.size()] == '-')
    return name.substr(home_key.size() + 1);
  if (name.starts_with("-home-")) {
    // The search starts at 6, just past "-home-", so it finds the dash that ends the user name:
    // "-home-sam-code-x" has it at 9 and gives "code-x". A user name containing a dash is cut at
    // its first one.
    auto user_end = name.find('-', 6);
    if (user_end != std::string_view::npos && user_end > 6 && user_end + 1 < name.size())
      return name.substr(user_end + 1);
  }
  return std::nullopt;
}

std::string dashes_to_spaces(std::string_view s) {
  std::string out(s);
  std::ranges::replace(out, '-', ' ');
  return out;
}

}  // namespace

// "/home/someone/code.x/" becomes "-home-someone-code-x". next_char moves i on by a whole
// character, so a letter of several bytes gives one dash. Different paths can share a key, as
// "code.x" and "code-x" do.
std::string folder_name_key(std::string_view folder) {
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.remove_suffix(1);
  std::string key;
  for (std::size_t i = 0; i < folder.size();) {
    char32_t c = next_char(folder, i);
    key += ascii_alnum(c) ? static_cast<char>(c) : '-';
  }
  return ascii_lower(key);
}

std::string memory_display_name(std::string_view project_folder, std::string_view home_key) {
  if (auto rest = without_home_prefix(project_folder, home_key)) return dashes_to_spaces(*rest);
  // "C--Users-someone-code-x" is cut after the last "--" to "Users-someone-code-x", then after the
  // second dash to "code-x", and shows as "code x". With fewer than two dashes left, the whole
  // name is shown with its dashes as spaces.
  std::string_view part = project_folder;
  if (auto cut = part.rfind("--"); cut != std::string_view::npos) part = part.substr(cut + 2);
  auto first = part.find('-');
  auto second = first == std::string_view::npos ? first : part.find('-', first + 1);
  return dashes_to_spaces(second == std::string_view::npos ? project_folder : part.substr(second + 1));
}

// Collects "[[...]]" targets first, then Markdown links, in text order and with repeats kept,
// since add_note_lines drops repeated pairs. An opening without its closing mark ends that pass.
std::vector<std::string> link_targets(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = 0;;) {
    auto open = text.find("[[", at);
    if (open == std::string_view::npos) break;
    auto close = text.find("]]", open + 2);
    if (close == std::string_view::npos) break;
    std::string_view target = text.substr(open + 2, close - open - 2);
    // Drops a label or heading: "[[Plan#Goals|our plan]]" gives "plan" in the end, while
    // "[[#Goals]]" becomes empty and is left out.
    target = target.substr(0, target.find_first_of("|#"));
    target = trim_white_space(target);
    if (!target.empty() && target.size() <= 119 && !has_line_break(target)) out.push_back(lower_key(target));
    at = close + 2;
  }
  for (std::size_t at = 0;;) {
    auto open = text.find("](", at);
    if (open == std::string_view::npos) break;
    auto close = text.find(')', open + 2);
    if (close == std::string_view::npos) break;
    std::string lower = lower_key(trim_white_space(text.substr(open + 2, close - open - 2)));
    // Only links to .md files that are not web addresses count: "Sub\Plan.md" becomes
    // "sub/plan.md", but "plan.md#goals" does not end in ".md" and is left out.
    if (lower.ends_with(".md") && lower.find("://") == std::string::npos) out.push_back(slashed(lower));
    at = close + 1;
  }
  return out;
}

// Full paths of the entries ending in ".md" in any letter case, sorted; empty when the folder
// cannot be opened. Nothing is said yet about what an entry is: read_note finds that out.
std::vector<std::string> markdown_files(const fs::path& folder) {
  std::vector<std::string> out;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  std::string base = folder.native();
  if (!base.empty() && base.back() != '/') base.push_back('/');
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    auto dot = name.rfind('.');
    // A leading dot does not start an extension, so a file called just ".md" is passed over, and
    // "." and ".." fall out here too.
    if (dot == std::string_view::npos || dot == 0 || ascii_lower(name.substr(dot + 1)) != "md") continue;
    std::string& path = out.emplace_back(base);
    path.append(name);
  }
  ::closedir(dir);
  // All share one folder, so the whole names sort as the file names do.
  std::ranges::sort(out);
  return out;
}

void add_claude_memory(HiveBuilder& b, const fs::path& home, const std::vector<std::string>& folders) {
  std::map<std::string, std::string, std::less<>> folder_ids;
  // When two chat folders come to the same key, the later one takes the notes.
  for (const auto& f : folders) folder_ids[folder_name_key(f)] = folder_node_id(f);
  const std::string home_key = folder_name_key(home.native());

  std::error_code ec;
  fs::directory_iterator it(home / ".claude" / "projects", ec), end;
  if (ec) return;
  std::vector<MemoryNote> notes;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    fs::path memory = it->path() / "memory";
    // A project without a memory folder, or with one that cannot be looked at, is passed over
    // without ending the walk.
    std::error_code listed;
    if (!fs::is_directory(memory, listed)) continue;
    std::string name = path_text(it->path().filename());
    std::string lower = lower_key(name);
    std::string owner;
    // The notes hang on the chat folder's own id when one matches; otherwise the project gets a
    // folder cell of its own, linked to the brain.
    if (auto found = folder_ids.find(lower); found != folder_ids.end()) {
      owner = found->second;
    } else {
      owner = "memdir:" + lower;
      add_node(b, json::object({{"id", owner},
                                {"kind", "folder"},
                                {"name", memory_display_name(name, home_key)},
                                {"sub", "Folder with Claude memory"}},
                               b.sp));
      add_link(b, "brain", owner, "folder");
    }
    // continue and not break: once the cap is reached, the remaining project folders still get
    // their cells, just without notes.
    if (notes.size() >= max_notes) continue;
    for (const auto& path : markdown_files(memory)) {
      if (notes.size() >= max_notes) break;
      std::string file_name = lossy_utf8(std::string_view(path).substr(path.rfind('/') + 1));
      std::string lower_file = lower_key(file_name);
      NoteRead read = read_note(path);
      // Only the time is moved out of read further down, so this reference stays good until the
      // targets are taken from the text.
      const auto& text = read.text;
      std::string title = note_title(file_name, text);
      std::string id = "note:";
      id.append(lower).append("/").append(lower_file);
      std::string shown = lossy_utf8(path);
      json::object node(b.sp);
      node.reserve(7);
      node.emplace("id", id);
      node.emplace("kind", "note");
      node.emplace("name", title);
      node.emplace("sub", "Claude memory");
      node.emplace("path", shown);
      node.emplace("at", std::move(read.at));
      node.emplace("folder", owner);
      add_node(b, std::move(node));
      add_link(b, owner, id, "note");
      std::string stem(without_md(lower_file));
      notes.push_back(MemoryNote{id, lower, lower_file, std::move(stem), lower_key(slashed(shown)), lower_key(title),
                                 text ? link_targets(*text) : std::vector<std::string>{}});
    }
  }
  // Runs after the walk, also when an error ended it early, so the notes gathered until then still
  // get their lines.
  add_note_lines(b, notes);
}

}  // namespace corvella::hive
