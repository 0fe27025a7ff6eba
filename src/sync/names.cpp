/*
 * Decides from the text of a path whether it may leave this computer or be made on it, and hashes
 * what a file holds. The textual checks share one splitter and give each "/" part to a rule of
 * their own; the check for links then goes to the disk, since text can't show where a folder
 * really leads. No state is kept between calls, so install_fetched_files can run the link check
 * and the hash on several threads at once.
 */
#include "sync/names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "util/text.h"

namespace corvella::sync {

namespace fs = std::filesystem;

namespace {

// Calls f once more than there are slashes, empty parts included: "a//b" gives "a", "", "b", and
// an empty text gives one empty part. stays_inside counts on getting at least one.
template <class F>
void each_part(std::string_view rel, F&& f) {
  std::size_t start = 0;
  while (true) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) {
      f(rel.substr(start));
      return;
    }
    f(rel.substr(start, slash - start));
    start = slash + 1;
  }
}

// The words are looked for anywhere in the lower-case part, so "monkey.txt" stays here for its
// "key". The tool folders at the end are compared with the part as it came: "target" stays,
// "Target" does not.
bool part_stays_local(std::string_view part) {
  if (part.empty()) return true;
  std::string s = lower_text(is_valid_utf8(part) ? std::string(part) : lossy_utf8(part));
  std::string_view v = s;
  std::size_t n = v.size();
  if (v == "..") return true;
  if (n >= 4 && v.starts_with(".env")) return true;
  for (std::string_view word : {"secret", "key", "token", "password", "passwd", "credential", "cookie"})
    if (v.find(word) != std::string_view::npos) return true;
  if (v == ".netrc" || v == ".npmrc" || v == ".pypirc" || v == "auth.json" || v == ".db") return true;
  // The length tests only save comparisons. The one suffix shorter than its test is ".db", and a
  // part that is just ".db" was taken above.
  if (n >= 4) {
    for (std::string_view end : {".pem", ".p12", ".pfx", ".db", "-wal", "-shm"})
      if (v.ends_with(end)) return true;
    if (n >= 5 && v.ends_with(".part")) return true;
    if (n >= 6 && (v.ends_with(".jsonl") || v.starts_with("id_rsa"))) return true;
    if (n >= 7 && v.ends_with(".sqlite")) return true;
    if (n >= 8 && v.ends_with(".sqlite3")) return true;
    if (n >= 10 && v.starts_with("id_ed25519")) return true;
  }
  // A repository's folder in any letter case: on a volume that folds case, ".Git" is the repository.
  if (v == ".git") return true;
  return is_skipped_folder(part);
}

bool part_is_safe(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  if (part.find_first_of(":\\<>\"*?|") != std::string_view::npos) return false;
  // next_char moves i on. Whole characters are tested, not bytes, so a byte from 0x80 to 0x9F
  // inside a longer character is not taken for a control character.
  for (std::size_t i = 0; i < part.size();) {
    char32_t c = next_char(part, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
  }
  // Windows reserves a device name whatever extension follows, so the text before the first dot
  // counts: "nul.tar.gz" is refused as "NUL", while "console.txt" passes.
  std::string stem(part.substr(0, part.find('.')));
  for (auto& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (std::string_view reserved : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (stem == reserved) return false;
  if (stem.starts_with("COM") || stem.starts_with("LPT")) {
    std::string_view rest = std::string_view(stem).substr(3);
    if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return false;
    // The superscript digits one, two and three, which Windows also takes as port numbers. Each is
    // two bytes in UTF-8, so the one-byte test above misses them.
    if (rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3") return false;
  }
  // Windows drops a trailing space or dot, so such a name would land on another file's name.
  char last = part.back();
  return last != ' ' && last != '.';
}

std::string slash_text(const fs::path& p) {
  std::string t = path_text(p);
  for (auto& c : t)
    if (c == '\\') c = '/';
  return t;
}

// Compares whole parts, so "/data/notes2" does not begin with "/data/notes".
bool begins_with_parts(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

}  // namespace

bool is_skipped_folder(std::string_view name) {
  for (std::string_view folder : {".git", "venv", ".venv", ".next", "target", ".cache", "__pycache__", "node_modules",
                                  ".corvella-sync", "Removed by sync"})
    if (name == folder) return true;
  return false;
}

std::optional<std::string> file_hash(const fs::path& path, std::uint64_t limit) {
  // Opened without waiting: a pipe put where a file was would hold the open for good.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Asked of the open descriptor, not the path, so the answer holds for the very file that is read
  // below even if the name is given to another meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return std::nullopt;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(65536);
  bool ok = true;
  std::uint64_t total = 0;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      total += static_cast<std::uint64_t>(n);
      // Grown past the limit while it was read.
      if (total > limit) {
        ok = false;
        break;
      }
      EVP_DigestUpdate(digest.get(), buf.data(), static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(digest.get(), out, &size);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  // Half of the 32-byte SHA-256 is kept, as 32 lower-case hex digits. Hashes are compared as text
  // with those in the index and from other computers, so another length or case would match none
  // of them.
  for (unsigned i = 0; i < 16; ++i) {
    text += hex[out[i] >> 4];
    text += hex[out[i] & 15];
  }
  return text;
}

bool stays_local(std::string_view rel) {
  // A Claude project's folder is named after the project's whole path, with every other character a "-":
  // a home or project whose path holds "key" or ends in "wal" names no secret there. Its notes below are
  // looked at as any file is.
  const bool projects = rel.starts_with(claude_projects);
  std::size_t at = 0;
  bool local = false;
  each_part(rel, [&](std::string_view part) {
    // The prefix has two parts, so the part at index 2 is the project's folder: in
    // ".claude/projects/-home-monkey/notes.md" the "key" of "-home-monkey" is let by, and
    // "notes.md" gets the full test.
    const bool project = projects && at++ == 2;
    local = local || (project ? part.empty() || part == ".." : part_stays_local(part));
  });
  return local;
}

bool is_safe_rel_path(std::string_view rel) {
  if (rel.empty()) return false;
  bool safe = true;
  each_part(rel, [&](std::string_view part) { safe = safe && part_is_safe(part); });
  return safe;
}

std::optional<std::string> relative_under(const fs::path& path, const fs::path& base) {
  std::string p = slash_text(path), b = slash_text(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  if (!p.starts_with(b)) return std::nullopt;
  if (p.size() == b.size()) return std::string();
  // The character after the base must be a slash: "/a/bc" starts with "/a/b" but is not under it.
  // A base of "/" has become empty by here, and "/x" gives "x".
  if (p[b.size()] == '/') return p.substr(b.size() + 1);
  return std::nullopt;
}

std::string project_dir_name(const fs::path& path) {
  std::string t = path_text(path);
  for (auto& c : t)
    if (c == '\\') c = '/';
  std::string out;
  for (std::size_t i = 0; i < t.size();) {
    char32_t c = next_char(t, i);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // One "-" for each character, not each byte, and runs are not joined: "/home/é_x" becomes
    // "-home---x". Different paths can share a name, as "/a/b" and "/a-b" do.
    out += keep ? static_cast<char>(c) : '-';
  }
  return out;
}

bool stays_inside(const fs::path& root, std::string_view area, std::string_view rel) {
  std::vector<std::string_view> parts;
  each_part(rel, [&](std::string_view part) { parts.push_back(part); });
  std::size_t k = area == "s" ? 1 : area == "u" ? 2 : 0;
  // Keeps the file's own name out of the base: in area "u", "a/b/c.md" is held to root/a/b, but
  // "a/b" only to root/a.
  k = std::min(k, parts.size() - 1);
  fs::path base = root;
  for (std::size_t i = 0; i < k; ++i) base /= std::string(parts[i]);
  fs::path target = root / std::string(rel);
  if (!target.has_parent_path()) return false;
  fs::path folder = target.parent_path();
  // Climbs from the file's folder to the nearest one that exists, as the missing ones below it can
  // hold no link yet.
  while (true) {
    std::error_code ec;
    // A link that leads nowhere counts as there: what it names could still be made outside.
    if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found) {
      auto resolved = fs::canonical(folder, ec);
      if (ec) return false;
      auto resolved_base = fs::canonical(base, ec);
      if (ec) return true;
      // Both sides are resolved, so a base that is itself a link still holds its own folders,
      // while a link below it that leads elsewhere is refused.
      return begins_with_parts(resolved, resolved_base);
    }
    // Tested after the look at the disk, so a base that exists is resolved first; getting here
    // means that nothing from the base down exists.
    if (folder.lexically_normal() == base.lexically_normal()) return true;
    if (!folder.has_parent_path() || folder.parent_path() == folder) return true;
    folder = folder.parent_path();
  }
}

}  // namespace corvella::sync
