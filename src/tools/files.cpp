#include "tools/files.h"

#include <glib.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "tools/safe.h"
#include "util/text.h"

namespace corvella::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t longest_path = 500;
constexpr std::uintmax_t text_limit = 1'000'000;
constexpr std::uintmax_t picture_limit = 8'000'000;
constexpr std::size_t hit_limit = 100;
constexpr std::size_t hit_line_chars = 200;

constexpr const char* give_path_text = "Give a path inside the folder";
constexpr const char* outside_text = "That is outside the folder the user picked";
constexpr const char* broken_link_text = "That is a broken shortcut";
constexpr const char* git_text = "The .git folder is off limits";
constexpr const char* secret_text = "That file usually holds passwords or keys, so Corvella keeps it closed";
constexpr const char* windows_name_text = "That file name does not work on Windows";


// The code point of valid UTF-8 at `i`, moving `i` past it.
char32_t next_char(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? c : c & (0x7F >> len);
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// The first `n` characters of valid UTF-8.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < s.size(); ++count) next_char(s, i);
  return s.substr(0, i);
}

bool is_dot_git(std::string_view name) {
  if (name.size() != 4) return false;
  static constexpr std::string_view git = ".git";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != git[i]) return false;
  }
  return true;
}

// Whether `path` lies in `folder` (or is it), whole names compared byte for byte.
bool starts_with(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto q = folder.begin(); q != folder.end(); ++q, ++p) {
    if (q->empty()) continue;  // the empty name after a trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

// Names that Windows cannot hold. The same folders are synced to and opened on the user's Windows
// computers, so an agent is kept to names that work there too: none of <>:"|?*, no space or "." at the
// end, and none of the device names, with or without an extension.
bool works_on_windows(std::string_view name) {
  if (name.find_first_of("<>:\"|?*") != std::string_view::npos) return false;
  if (name.ends_with(' ') || name.ends_with('.')) return false;
  std::string stem = lower_text(lossy_utf8(name.substr(0, name.find('.'))));
  static const RE2 device(R"(^(con|prn|aux|nul|conin\$|conout\$|(com|lpt)([0-9]|¹|²|³))$)");
  return !RE2::FullMatch(stem, device);
}

// Replaces the label in a sentence that names a file.
std::string about(std::string_view label, std::string_view rest) {
  return std::string(label) + std::string(rest);
}

}  // namespace


std::string lower_text(std::string_view text) {
  gchar* lower = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out(lower);
  g_free(lower);
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string first_chars_text(std::string_view text, std::size_t n) { return std::string(first_chars(text, n)); }

std::pair<std::string_view, std::string_view> split_at_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    if (is_white_space(next_char(text, i))) return {text.substr(0, at), text.substr(i)};
  }
  return {text, {}};
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t i = begin;
    if (!is_white_space(next_char(text, i))) break;
    begin = i;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    if (!is_white_space(next_char(text, i))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_secret_file(std::string_view name) {
  static const RE2 env_file(R"((?i)^\.env(\.|$))");
  static const RE2 env_example(R"((?i)\.(example|sample|template)$)");
  static const RE2 key_file(R"((?i)\.(pem|key|p12|pfx|ppk|kdbx|keystore|jks)$)");
  static const RE2 credential_file(
      R"((?i)^(id_(rsa|dsa|ecdsa|ed25519)|credentials(\.json)?|\.credentials\.json|\.npmrc|\.netrc|\.pypirc|\.git-credentials|secrets?\.(json|ya?ml|toml))$)");
  if (RE2::PartialMatch(name, env_file) && !RE2::PartialMatch(name, env_example)) return true;
  return RE2::PartialMatch(name, key_file) || RE2::PartialMatch(name, credential_file);
}

std::vector<std::string> path_parts(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string& name = part.native();
    if (name.empty() || name == "/" || name == "." || name == "..") continue;
    out.push_back(lossy_utf8(name));
  }
  return out;
}

std::optional<std::string> picture_mime_from_bytes(std::string_view b) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() >= 3) {
    if (b.size() >= 4 && b.starts_with("GIF8")) return "image/gif";
    if (b.size() >= 4 && at(0) == 0x89 && b.substr(1, 3) == "PNG") return "image/png";
    if (at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return "image/jpeg";
  }
  if (b.size() >= 12) {
    if (b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
    if (b.substr(4, 7) == "ftypavi" && (b[11] == 's' || b[11] == 'f')) return "image/avif";
  }
  return std::nullopt;
}

Result<ResolvedPath> resolve_in_folder(const fs::path& folder, std::string_view path, bool may_be_missing) {
  if (path.size() > longest_path) return fail(give_path_text);
  for (char c : path)
    if (static_cast<unsigned char>(c) < 0x20) return fail(give_path_text);
  if (path.starts_with("//") || path.starts_with("\\\\")) return fail(outside_text);

  // A backslash separates names as a slash does, whichever system the agent believes it is on.
  std::string written(path);
  std::replace(written.begin(), written.end(), '\\', '/');
  fs::path joined = written.empty() ? folder : folder / fs::path(written);  // an absolute path replaces it
  if (!joined.is_absolute()) return fail(outside_text);

  // ".." is undone before anything on disk is looked at, so it can never climb out through a link.
  std::vector<std::string> names;
  for (const auto& part : joined) {
    const std::string& name = part.native();
    if (name.empty() || name == "/" || name == ".") continue;
    if (name == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(name);
  }

  // Names are checked before anything on disk is looked at; the folder's own are the user's choice.
  std::size_t first_new = 0;
  for (const auto& part : folder) {
    const std::string& name = part.native();
    if (name.empty() || name == "/") continue;
    if (first_new < names.size() && names[first_new] == name) ++first_new;
    else break;
  }
  for (std::size_t i = first_new; i < names.size(); ++i)
    if (!works_on_windows(names[i])) return fail(windows_name_text);

  std::vector<std::string> missing;  // nearest the root last
  auto build = [&](std::size_t count) {
    fs::path p("/");
    for (std::size_t i = 0; i < count; ++i) p /= names[i];
    return p;
  };
  std::size_t existing = names.size();
  for (;; --existing) {
    struct stat st {};
    if (existing == 0 || ::lstat(build(existing).c_str(), &st) == 0) break;
    missing.push_back(names[existing - 1]);
  }
  std::error_code ec;
  fs::path full = fs::canonical(build(existing), ec);
  if (ec) return fail(broken_link_text);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) full /= *it;

  if (folder.empty() || !starts_with(full, folder)) return fail(outside_text);
  auto relative = path_parts(full.lexically_relative(folder));
  for (const auto& name : relative)
    if (is_dot_git(name)) return fail(git_text);
  for (const auto& name : relative)
    if (is_secret_file(name)) return fail(secret_text);

  std::string label;
  for (const auto& name : relative) label += (label.empty() ? "" : "/") + name;
  if (!missing.empty() && !may_be_missing) return fail("There is no file called " + label);
  return ResolvedPath{std::move(full), std::move(label)};
}

namespace {

// A checked file, opened through its folder rather than by its full path: the label holds the names
// below the folder, so the folder is the path without that many names at its end.
std::expected<std::string, ReadFailure> read_resolved(const ResolvedPath& file, std::uintmax_t limit) {
  std::vector<fs::path> parts(file.path.begin(), file.path.end());
  while (!parts.empty() && parts.back().empty()) parts.pop_back();  // a trailing separator
  const std::size_t below = label_names(file.label).size();
  if (!file.path.is_absolute() || below >= parts.size()) return read_plain_file(file.path, limit);
  fs::path folder;
  for (std::size_t i = 0; i + below < parts.size(); ++i) folder /= parts[i];
  std::vector<std::string> names;
  for (std::size_t i = parts.size() - below; i < parts.size(); ++i) names.push_back(parts[i].native());
  auto handle = FolderHandle::open(folder);
  if (!handle) return std::unexpected(ReadFailure{ReadFailure::Why::look, folder_error_text(handle.error()), handle.error()});
  return handle->read(names, limit);
}

}  // namespace

Result<std::string> read_text_file_checked(const ResolvedPath& file) {
  auto read = read_resolved(file, text_limit);
  if (!read) {
    switch (read.error().why) {
      case ReadFailure::Why::look:
        return fail(read.error().text);
      case ReadFailure::Why::folder:
      case ReadFailure::Why::not_plain:
        return fail(about(file.label.empty() ? "That" : file.label, " is a folder"));
      case ReadFailure::Why::too_big:
        return fail(about(file.label, " is over 1 MB"));
      case ReadFailure::Why::read:
        return fail(read.error().text);
    }
  }
  if (!is_valid_utf8(*read) || read->find('\0') != std::string::npos)
    return fail(about(file.label, " is not a plain text file"));
  return std::move(*read);
}

bool search_file_lines(std::string_view needle, std::vector<std::string>& hits, const fs::path& full,
                       std::string_view label) {
  auto text = read_text_file_checked({full, std::string(label)});
  if (!text) return true;
  const std::string_view all = *text;
  std::size_t number = 0;
  for (std::size_t start = 0; start < all.size(); ++number) {
    std::size_t end = std::min(all.find('\n', start), all.size());
    std::string_view line = all.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (lower_text(line).find(needle) == std::string::npos) continue;
    hits.push_back(std::string(label) + ":" + std::to_string(number + 1) + ": " +
                   std::string(first_chars(trim_white_space(line), hit_line_chars)));
    if (hits.size() >= hit_limit) {
      hits.emplace_back("(more matches not shown)");
      return false;
    }
  }
  return true;
}

Result<FolderPicture> resolve_folder_file(const fs::path& folder, std::string_view path) {
  auto resolved = resolve_in_folder(folder, path, false);
  if (!resolved) return fail(std::move(resolved.error()));
  const std::string& label = resolved->label;
  auto bytes = read_resolved(*resolved, picture_limit);
  if (!bytes) {
    switch (bytes.error().why) {
      case ReadFailure::Why::look:
        return fail(bytes.error().text);
      case ReadFailure::Why::too_big:
        return fail(about(label, " is over 8 MB"));
      case ReadFailure::Why::folder:
      case ReadFailure::Why::not_plain:
      case ReadFailure::Why::read:
        return fail(about(label, " could not be read"));
    }
  }
  auto mime = picture_mime_from_bytes(*bytes);
  if (!mime) return fail(about(label, " is not a picture"));
  return FolderPicture{label, std::move(*mime), std::move(*bytes)};
}

}  // namespace corvella::tools
