#include "tools/confinement.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>

#include "util/folder.h"

namespace corvella::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t longest_path = 500;

constexpr const char* give_path_text = "Give a path inside the folder";
constexpr const char* broken_link_text = "That is a broken shortcut";
constexpr const char* git_text = "The .git folder is off limits";
constexpr const char* secret_text = "That file usually holds passwords or keys, so Corvella keeps it closed";
constexpr const char* windows_name_text = "That file name does not work on Windows";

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

}  // namespace

bool is_git_name(std::string_view name) {
  if (name.size() != 4) return false;
  static constexpr std::string_view git = ".git";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != git[i]) return false;
  }
  return true;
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

Result<ResolvedPath> resolve_in_folder(const fs::path& folder, std::string_view path, bool may_be_missing) {
  if (path.size() > longest_path) return fail(give_path_text);
  for (char c : path)
    if (static_cast<unsigned char>(c) < 0x20) return fail(give_path_text);
  if (path.starts_with("//") || path.starts_with("\\\\")) return fail(std::string(outside_folder_text));

  // A backslash separates names as a slash does, whichever system the agent believes it is on.
  std::string written(path);
  std::replace(written.begin(), written.end(), '\\', '/');
  fs::path joined = written.empty() ? folder : folder / fs::path(written);  // an absolute path replaces it
  if (!joined.is_absolute()) return fail(std::string(outside_folder_text));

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
    if (first_new < names.size() && names[first_new] == name)
      ++first_new;
    else
      break;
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

  if (folder.empty() || !starts_with(full, folder)) return fail(std::string(outside_folder_text));
  auto relative = path_parts(full.lexically_relative(folder));
  for (const auto& name : relative)
    if (is_git_name(name)) return fail(git_text);
  for (const auto& name : relative)
    if (is_secret_file(name)) return fail(secret_text);

  std::string label;
  for (const auto& name : relative) label += (label.empty() ? "" : "/") + name;
  if (!missing.empty() && !may_be_missing) return fail("There is no file called " + label);
  return ResolvedPath{std::move(full), std::move(label)};
}

}  // namespace corvella::tools
