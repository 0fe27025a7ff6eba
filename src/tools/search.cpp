#include "tools/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tools/confinement.h"
#include "tools/readers.h"
#include "util/folder.h"
#include "util/text.h"

namespace corvella::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t text_limit = 1'000'000;
constexpr std::size_t hit_limit = 100;
constexpr std::size_t hit_line_chars = 200;
constexpr const char* more_hits_text = "(more matches not shown)";
// Threads that read files at once in one search, the caller's own included.
constexpr unsigned most_readers = 8;

constexpr std::array<std::string_view, 8> never_entered{"venv",  "dist",   ".next",       ".venv",
                                                        "build", ".cache", "__pycache__", "node_modules"};

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A listing joins names with line feeds: a name holding a line break would read as two that do not
// exist, and no tool accepts a path with a control character anyway.
bool holds_line_break(std::string_view name) { return name.find_first_of("\n\r") != std::string_view::npos; }

// ---- The walk

// The folder `below` (names joined by "/", empty for the start itself) under the walk's start, opened
// without following any link on the way: a folder queued earlier and swapped for a link since is not
// entered.
int open_folder_below(int start, const std::string& below) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (below.empty()) return ::openat(start, ".", flags);
  struct open_how how {};
  how.flags = flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, start, below.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // Older kernels: one name at a time.
  int at = ::fcntl(start, F_DUPFD_CLOEXEC, 0);
  for (std::size_t from = 0; at >= 0 && from <= below.size();) {
    std::size_t slash = std::min(below.find('/', from), below.size());
    int next = ::openat(at, below.substr(from, slash - from).c_str(), flags | O_NOFOLLOW);
    ::close(at);
    at = next;
    from = slash + 1;
  }
  return at;
}

struct Listed {
  std::string name;
  unsigned char type;
};

// ---- Bytes

bool is_ascii_letter(unsigned char c) { return c >= 'a' && c <= 'z'; }

// The index of the first byte beyond ASCII at or after `from`, or the size.
std::size_t skip_ascii(std::string_view t, std::size_t from) {
  std::size_t i = from;
#if defined(__SSE2__)
  for (; i + 16 <= t.size(); i += 16) {
    int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i)));
    if (high) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
  }
#endif
  for (; i < t.size(); ++i)
    if (static_cast<unsigned char>(t[i]) >= 0x80) return i;
  return t.size();
}

// Characters beyond ASCII whose lower-case forms begin with an ASCII letter: U+0130 (to i and a
// combining dot above), U+212A the Kelvin sign (to k), and, in a Lithuanian locale, U+00CC, U+00CD
// and U+0128 (to i, a dot above and the accent). A search by ASCII bytes alone would miss them.
bool has_ascii_lowering(std::string_view t) {
  auto at = [&](std::size_t i) { return i < t.size() ? static_cast<unsigned char>(t[i]) : 0; };
  for (std::size_t i = skip_ascii(t, 0); i < t.size(); i = skip_ascii(t, i + 1)) {
    unsigned char c = at(i), next = at(i + 1);
    if (c == 0xC4 && (next == 0xB0 || next == 0xA8)) return true;
    if (c == 0xC3 && (next == 0x8C || next == 0x8D)) return true;
    if (c == 0xE2 && next == 0x84 && at(i + 2) == 0xAA) return true;
  }
  return false;
}

bool is_plain_text(std::string_view t) {
  return std::memchr(t.data(), '\0', t.size()) == nullptr && is_valid_utf8(t);
}

// Whether the ASCII letters lower-case to themselves, one byte each, as they do in every locale but
// the Turkic ones (where I becomes a dotless i).
bool ascii_lowers_plainly() {
  for (int c = 1; c < 0x80; ++c) {
    char want = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower_text(std::string(1, static_cast<char>(c))) != std::string(1, want)) return false;
  }
  return true;
}

// Appends one hit; false once the list is full, with the note after it.
bool add_hit(std::vector<std::string>& hits, std::string_view label, std::size_t number,
             std::string_view line) {
  std::string hit(label);
  hit += ':';
  hit += std::to_string(number);
  hit += ": ";
  hit += first_chars_text(trim_white_space(line), hit_line_chars);
  hits.push_back(std::move(hit));
  if (hits.size() < hit_limit) return true;
  hits.emplace_back(more_hits_text);
  return false;
}

}  // namespace

unsigned char settled_type(int folder, const std::string& name, unsigned char listed) {
  if (listed != DT_UNKNOWN) return listed;
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  return DT_FIFO;  // any other kind: offered, never read
}

OpenFolder::~OpenFolder() {
  if (fd >= 0) ::close(fd);
}

bool is_never_entered(std::string_view name) {
  return is_git_name(name) || std::ranges::find(never_entered, name) != never_entered.end();
}

void walk_folder_files(const fs::path& start, std::string_view start_label, const WalkStep& step) {
  Fd anchor{::open(start.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (anchor.fd < 0) return;
  struct Queued {
    std::string below;  // names as on disk, "/" between them
    std::string label;
  };
  std::deque<Queued> queue{{std::string(), std::string(start_label)}};
  std::size_t looked_at = 0;
  std::vector<Listed> entries;
  while (!queue.empty()) {
    Queued here = std::move(queue.front());
    queue.pop_front();
    int fd = open_folder_below(anchor.fd, here.below);
    if (fd < 0) continue;
    // The listing gets a descriptor of its own; `fd` stays open for the files as long as they need it.
    auto folder = std::make_shared<const OpenFolder>(fd);
    int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!dir) {
      if (listing >= 0) ::close(listing);
      continue;
    }
    entries.clear();
    while (const dirent* d = ::readdir(dir)) {
      std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back({std::string(name), d->d_type});
    }
    ::closedir(dir);
    std::ranges::sort(entries, {}, &Listed::name);  // std::string compares as unsigned bytes

    bool go_on = true;
    for (const auto& entry : entries) {
      if (++looked_at > walk_entries) {
        go_on = false;
        break;
      }
      unsigned char type = settled_type(fd, entry.name, entry.type);
      if (type == DT_LNK || type == DT_UNKNOWN) continue;
      if (holds_line_break(entry.name)) continue;
      std::string name = lossy_utf8(entry.name);
      std::string label = here.label.empty() ? name : here.label + "/" + name;
      if (type == DT_DIR) {
        if (!is_never_entered(entry.name))
          queue.push_back(
              {here.below.empty() ? entry.name : here.below + "/" + entry.name, std::move(label)});
        continue;
      }
      if (is_git_name(entry.name) || is_secret_file(name)) continue;
      if (!step(WalkedFile{folder, entry.name, label, type == DT_REG})) {
        go_on = false;
        break;
      }
    }
    if (!go_on) return;
  }
}

TextSearch::TextSearch(std::string_view needle)
    : needle_(needle), way_([&] {
        if (needle.find('\n') != std::string_view::npos) return Way::never;
        if (needle.empty() || !ascii_lowers_plainly()) return Way::lines;
        return skip_ascii(needle, 0) == needle.size() ? Way::ascii : Way::unicode;
      }()) {
  for (char c : needle_) case_bits_ += is_ascii_letter(static_cast<unsigned char>(c)) ? '\x20' : '\0';
}

TextSearch::~TextSearch() = default;

bool TextSearch::search_at(int folder, const std::string& name, std::string_view label,
                           std::vector<std::string>& hits) {
  if (way_ == Way::never) return true;
  // O_NONBLOCK: something other than a file put at the name since the listing must not hold the walk.
  Fd file{::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW)};
  if (file.fd < 0) return true;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > text_limit)
    return true;
  if (!view_known_ || st.st_dev != view_device_) {
    view_device_ = st.st_dev;
    view_answer_ = is_kernel_view(file.fd);
    view_known_ = true;
  }
  if (view_answer_) return true;

  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(text_limit + 1);
  std::size_t size = 0;
  for (;;) {
    ssize_t n = ::read(file.fd, buffer_.get() + size, text_limit + 1 - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
    if (size > text_limit) return true;  // it grew while it was read
  }
  return search_text(std::string_view(buffer_.get(), size), false, label, hits);
}

bool TextSearch::search_path(const fs::path& full, std::string_view label, std::vector<std::string>& hits) {
  auto text = read_text_file_checked({full, std::string(label)});
  if (!text) return true;
  return search_text(*text, true, label, hits);
}

std::size_t TextSearch::find_ascii(std::string_view t, std::size_t from) const {
  const std::size_t m = needle_.size();
  if (t.size() < m) return std::string_view::npos;
  const char* n = needle_.data();
  const char* bits = case_bits_.data();
  auto matches_at = [&](std::size_t p, std::size_t first, std::size_t last) {
    for (std::size_t j = first; j < last; ++j)
      if ((t[p + j] | bits[j]) != n[j]) return false;
    return true;
  };
  std::size_t i = from;
#if defined(__SSE2__)
  // The needle's first and last bytes are compared 16 places at a time; only where both fit are the
  // bytes between compared. OR-ing 0x20 folds a capital onto its small letter and nothing else onto
  // a small letter, so it is applied only where the needle holds a letter.
  const __m128i first = _mm_set1_epi8(n[0]), first_bits = _mm_set1_epi8(bits[0]);
  const __m128i last = _mm_set1_epi8(n[m - 1]), last_bits = _mm_set1_epi8(bits[m - 1]);
  for (; i + m - 1 + 16 <= t.size(); i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i + m - 1));
    __m128i both = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, first_bits), first),
                                 _mm_cmpeq_epi8(_mm_or_si128(b, last_bits), last));
    for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(both)); mask; mask &= mask - 1) {
      std::size_t p = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (m <= 2 || matches_at(p, 1, m - 1)) return p;
    }
  }
#endif
  for (; i + m <= t.size(); ++i)
    if (matches_at(i, 0, m)) return i;
  return std::string_view::npos;
}

bool TextSearch::search_text(std::string_view t, bool checked, std::string_view label,
                             std::vector<std::string>& hits) const {
  switch (way_) {
    case Way::never:
      return true;
    case Way::lines:
      return search_lines(t, checked, false, label, hits);
    case Way::unicode:
      if (skip_ascii(t, 0) == t.size()) return true;
      return search_lines(t, checked, true, label, hits);
    case Way::ascii:
      break;
  }
  if (has_ascii_lowering(t)) return search_lines(t, checked, false, label, hits);

  // Here a line's lower-case form holds the needle exactly when the line holds the needle's bytes in
  // any ASCII letter case: the ASCII letters lower-case plainly, and every other character left in the
  // text lower-cases to bytes beyond ASCII, never to nothing. Only the lines found so are split off,
  // and each is still confirmed the way every line used to be.
  std::size_t from = 0;     // the start of a line not yet looked at
  std::size_t counted = 0;  // line feeds are counted up to here
  std::size_t number = 1;   // the number of the line that starts at `counted`
  for (std::size_t p; from < t.size() && (p = find_ascii(t, from)) != std::string_view::npos;) {
    if (!checked && !is_plain_text(t)) return true;
    checked = true;
    const void* feed_before = p > from ? ::memrchr(t.data() + from, '\n', p - from) : nullptr;
    std::size_t begin = feed_before ? static_cast<const char*>(feed_before) - t.data() + 1 : from;
    std::size_t end = std::min(t.find('\n', p), t.size());
    number += static_cast<std::size_t>(std::count(t.begin() + static_cast<std::ptrdiff_t>(counted),
                                                  t.begin() + static_cast<std::ptrdiff_t>(begin), '\n'));
    counted = begin;
    std::string_view line = t.substr(begin, end - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (lower_text(line).find(needle_) != std::string::npos && !add_hit(hits, label, number, line))
      return false;
    from = end + 1;
  }
  return true;
}

bool TextSearch::search_lines(std::string_view t, bool checked, bool beyond_ascii_only,
                              std::string_view label, std::vector<std::string>& hits) const {
  if (!checked && !is_plain_text(t)) return true;
  std::size_t number = 0;
  for (std::size_t start = 0; start < t.size();) {
    std::size_t end = std::min(t.find('\n', start), t.size());
    std::string_view line = t.substr(start, end - start);
    start = end + 1;
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (beyond_ascii_only && skip_ascii(line, 0) == line.size()) continue;
    if (lower_text(line).find(needle_) == std::string::npos) continue;
    if (!add_hit(hits, label, number, line)) return false;
  }
  return true;
}

namespace {

struct Job {
  std::shared_ptr<const OpenFolder> folder;
  std::string name;
  std::string label;
  std::vector<std::string> hits;  // this file's own: at most 100 and the note
};

// Searches a batch of files on several threads at once: the readers and the caller take the files
// one by one until none is left. Threads are started at the first batch big enough to pay for them
// and end with the object.
class BatchSearch {
 public:
  explicit BatchSearch(std::string_view needle) : needle_(needle), own_(needle) {}
  BatchSearch(const BatchSearch&) = delete;
  BatchSearch& operator=(const BatchSearch&) = delete;
  ~BatchSearch() {
    {
      std::lock_guard hold(lock_);
      ending_ = true;
    }
    start_.notify_all();
    for (auto& thread : readers_) thread.join();
  }

  // Hands a batch to the readers; it must stay untouched until finish.
  void begin(std::vector<Job>& jobs) {
    constexpr std::size_t worth_readers = 16;
    if (readers_.empty() && jobs.size() >= worth_readers) start_readers();
    {
      std::lock_guard hold(lock_);
      jobs_ = &jobs;
      taken_ = 0;
      left_ = jobs.size();
      ++batch_;
    }
    start_.notify_all();
  }

  // Searches the rest of the batch with the readers and returns once every file of it is done.
  void finish() {
    std::size_t finished = take_all(*jobs_, own_);
    std::unique_lock held(lock_);
    left_ -= finished;
    // No reader may still be looking at the batch when it is handed back.
    done_.wait(held, [&] { return left_ == 0 && active_ == 0; });
    jobs_ = nullptr;
  }

 private:
  void start_readers() {
    const unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, most_readers) - 1;
    try {
      while (readers_.size() < count) readers_.emplace_back([this] { read(); });
    } catch (const std::system_error&) {
      // Fewer readers: the caller searches whatever they do not.
    }
  }

  void read() {
    TextSearch search(needle_);
    std::size_t seen = 0;
    std::unique_lock held(lock_);
    for (;;) {
      start_.wait(held, [&] { return ending_ || (jobs_ && batch_ != seen); });
      if (ending_) return;
      seen = batch_;
      std::vector<Job>& jobs = *jobs_;
      ++active_;
      held.unlock();
      std::size_t finished = take_all(jobs, search);
      held.lock();
      left_ -= finished;
      --active_;
      if (left_ == 0 && active_ == 0) done_.notify_all();
    }
  }

  // Searches files of the batch until none is left to take; gives how many it searched.
  std::size_t take_all(std::vector<Job>& jobs, TextSearch& search) {
    std::size_t finished = 0;
    for (std::size_t k; (k = taken_.fetch_add(1)) < jobs.size(); ++finished) {
      search.search_at(jobs[k].folder->fd, jobs[k].name, jobs[k].label, jobs[k].hits);
      jobs[k].folder.reset();
    }
    return finished;
  }

  std::string needle_;
  TextSearch own_;
  std::vector<std::thread> readers_;
  std::mutex lock_;
  std::condition_variable start_, done_;
  std::vector<Job>* jobs_ = nullptr;
  std::atomic<std::size_t> taken_{0};
  std::size_t left_ = 0;  // files of the batch not searched yet
  unsigned active_ = 0;   // readers inside the batch
  std::size_t batch_ = 0;
  bool ending_ = false;
};

}  // namespace

bool search_file_lines(std::string_view needle, std::vector<std::string>& hits, const fs::path& full,
                       std::string_view label) {
  return TextSearch(needle).search_path(full, label, hits);
}

std::vector<std::string> search_folder(const fs::path& start, std::string_view start_label,
                                       std::string_view needle) {
  // Files are gathered in batches as the walk offers them; while the readers search one batch the
  // walk fills the next. The hits are taken batch by batch in the walk's order, as one search of the
  // files one after another would give them. The first batches are small, so that a search that ends
  // early reads little more than it needs; each batch keeps its folders open, so their number is
  // bounded too.
  constexpr std::size_t largest_batch = 1'024;
  constexpr std::size_t most_folders = 64;
  std::array<std::vector<Job>, 2> batches;  // before the searcher, whose end waits for its readers
  BatchSearch searcher(needle);
  std::vector<std::string> hits;
  std::size_t filling = 0;  // the batch the walk fills; the other may be with the readers
  bool searching = false;
  std::size_t batch_size = 16;
  std::size_t folders = 0;
  bool full = false;
  auto gather = [&](std::vector<Job>& batch) {
    for (auto& job : batch) {
      for (auto& hit : job.hits) {
        hits.push_back(std::move(hit));
        if (hits.size() == hit_limit) {
          hits.emplace_back(more_hits_text);
          full = true;
          return;
        }
      }
    }
    batch.clear();
  };
  auto finish_searching = [&] {
    if (!searching) return;
    searcher.finish();
    searching = false;
    gather(batches[1 - filling]);
  };
  auto hand_over = [&] {
    finish_searching();
    if (full) return;
    searcher.begin(batches[filling]);
    searching = true;
    filling = 1 - filling;
    folders = 0;
    batch_size = std::min(batch_size * 2, largest_batch);
  };
  walk_folder_files(start, start_label, [&](const WalkedFile& file) {
    if (!file.plain) return true;
    auto& batch = batches[filling];
    if (batch.empty() || batch.back().folder != file.folder) ++folders;
    batch.push_back({file.folder, file.name, file.label, {}});
    if (batch.size() >= batch_size || folders >= most_folders) hand_over();
    return !full;
  });
  if (!batches[filling].empty()) hand_over();
  finish_searching();
  return hits;
}

}  // namespace corvella::tools
