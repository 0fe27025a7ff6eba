/*
 * Turns a folder tree into the short file list that the "@" menu shows. The walk hands each
 * admissible file to a callback, whose answer can end it early; mention_paths uses that callback
 * to filter and rank, and mention checks the folder and runs it all on the blocking pool. Matches
 * are gathered first and ranked only afterwards, so what the walk does not reach cannot appear.
 */
#include "shell/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>

#include "core/app_state.h"
#include "projects/folders.h"
#include "tools/confinement.h"
#include "tools/search.h"

namespace corvella {

namespace fs = std::filesystem;

namespace {

// Reaching this many matches ends the walk, so the ranking chooses among the shallowest ones and
// not the whole tree.
constexpr std::size_t mention_keep_limit = 5'000;
constexpr std::size_t mention_answer_limit = 60;

struct Entry {
  std::string name;  // as on disk
  std::string key;   // lower-case text, for the order
  unsigned char type;
};

// Compares name by name, so "/a/bc" does not count as under "/a/b". With base "/a/b", the file
// "/a/b/c/d.txt" gives "c/d.txt"; a file outside the base gives its bare file name.
std::string relative_path(const fs::path& full, const fs::path& base) {
  auto f = full.begin();
  bool under = true;
  for (auto b = base.begin(); b != base.end(); ++b) {
    // A base written with a trailing slash ends in an empty part, which matches nothing in the
    // full path.
    if (b->empty()) continue;
    if (f == full.end() || *f != *b) {
      under = false;
      break;
    }
    ++f;
  }
  if (!under) return lossy_utf8(full.filename().native());
  std::string out;
  for (const auto& name : tools::path_parts(full.lexically_relative(base)))
    out += (out.empty() ? "" : "/") + name;
  return out;
}

// Steps by whole characters, whose length is read from their first byte, so the text must be valid
// UTF-8. Runs of white space yield no empty words.
std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
    const char* next = g_utf8_next_char(p);
    if (corvella::is_white_space(g_utf8_get_char(p))) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(p, next);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

void walk_folder(const fs::path& start, const fs::path& base, const WalkStep& step) {
  std::deque<fs::path> queue{start};
  std::size_t counted = 0;
  bool first = true;
  while (!queue.empty()) {
    fs::path folder = std::move(queue.front());
    queue.pop_front();
    // A queued folder that has been swapped for a link meanwhile must not lead the walk elsewhere.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (first ? 0 : O_NOFOLLOW));
    // Only the start may itself be a link; each later folder is opened with O_NOFOLLOW.
    first = false;
    if (fd < 0) continue;
    // On success the stream owns the descriptor and closedir closes it, so only the failure path
    // closes it by hand.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      continue;
    }
    std::vector<Entry> entries;
    while (const dirent* d = ::readdir(dir)) {
      std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back({std::string(name), corvella::lower_text(lossy_utf8(name)), d->d_type});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.key < b.key; });

    // Carries a stop out of the loop, so that the folder is closed before the walk returns.
    bool go_on = true;
    for (const Entry& entry : entries) {
      // Counted before any filter: links, skipped folders and secret files use up the limit too.
      if (++counted > walk_entry_limit) {
        go_on = false;
        break;
      }
      // Some file systems report no type in the directory entry, so it is settled against the open
      // folder; an entry that stays unknown is passed over.
      unsigned char type = tools::settled_type(fd, entry.name, entry.type);
      if (type == DT_LNK || type == DT_UNKNOWN) continue;
      if (type == DT_DIR) {
        // Dependency, build and version-control folders would swamp both the answer and the entry limit.
        if (!tools::is_never_entered(entry.name)) queue.push_back(folder / entry.name);
        continue;
      }
      // A .git file (of a work copy) stays closed as a .git folder does.
      if (tools::is_git_name(entry.name) || tools::is_secret_file(lossy_utf8(entry.name))) continue;
      fs::path full = folder / entry.name;
      if (!step(full, relative_path(full, base))) {
        go_on = false;
        break;
      }
    }
    ::closedir(dir);
    if (!go_on) return;
  }
}

std::vector<std::string> mention_paths(const fs::path& folder, std::string_view typed) {
  std::string wanted = corvella::lower_text(corvella::trim_white_space(typed));
  // A path typed with backslashes then matches the "/" of the relative paths.
  std::ranges::replace(wanted, '\\', '/');
  const auto words = split_white_space(wanted);

  struct Kept {
    int rank;
    std::string path;
  };
  std::vector<Kept> kept;
  walk_folder(folder, folder, [&](const fs::path&, const std::string& relative) {
    const std::string lower = corvella::lower_text(relative);
    for (const auto& word : words)
      if (lower.find(word) == std::string::npos) return true;
    // Lower is better: with "walk" typed, "src/walk.cpp" ranks 0, "src/sidewalk.txt" 1 and
    // "walk/a.h" 2. The whole typed text is compared with the file name, so text holding a "/"
    // ranks every match 2 and leaves the order to path length.
    int rank = 0;
    if (!wanted.empty()) {
      std::string_view name = lower;
      if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
      rank = name.starts_with(wanted) ? 0 : name.find(wanted) != std::string_view::npos ? 1 : 2;
    }
    kept.push_back({rank, relative});
    return kept.size() < mention_keep_limit;
  });

  // With nothing typed, the walk's own order (nearest the top first) is the best guess.
  if (!wanted.empty())
    std::ranges::stable_sort(kept, [](const Kept& a, const Kept& b) {
      // Shorter paths win within a rank; the text comparison settles equal lengths, so the order
      // does not depend on the walk.
      if (a.rank != b.rank) return a.rank < b.rank;
      if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
      return a.path < b.path;
    });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kept.size() && i < mention_answer_limit; ++i)
    out.push_back(std::move(kept[i].path));
  return out;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> mention(Context& ctx) {
  auto app = ctx.state<App>();
  const std::string& folder = ctx.text("folder");
  const std::string& typed = ctx.text("typed");
  // The lambda may capture by reference because this coroutine's frame stays suspended, with its
  // locals alive, until the blocking work is done.
  co_return co_await ctx.app()->runtime.run_blocking([&]() -> Result<json::value> {
    auto checked = check_picked_folder(*app, folder);
    // A failed check passes on its own text; a check that succeeds without a folder gets the
    // sentence below.
    if (!checked) return fail(std::move(checked.error()));
    if (!*checked) return fail("Pick a folder first");
    json::array out;
    for (auto& path : mention_paths(**checked, typed)) out.emplace_back(std::move(path));
    return out;
  });
}

}  // namespace corvella
