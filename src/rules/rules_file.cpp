#include "rules/rules_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include "rules/prompts.h"
#include "store/store.h"
#include "util/json.h"
#include "util/safe.h"
#include "util/text.h"
#include "util/time.h"

namespace corvella::rules {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view header =
    "# Rules saved in Corvella\n"
    "Every Corvella chat gets these, with every company's models. Change them on the Rules page.\n";
static_assert(header.size() == 118);

constexpr std::string_view prompt_heading = "\n\nRules the user saved. Follow them in every answer:";

// The whole file, or nothing when it is missing, not a plain file or unreadable. One open, one fstat
// and the reads: this runs for every system text.
std::optional<std::string> read_bytes(const fs::path& path) {
  tools::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) bytes.resize(bytes.size() + 4096);  // it grew since the fstat
    ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

// Rules files are nearly always plain ASCII; only a text with a high byte needs the full check.
bool utf8_ok(std::string_view text) {
  bool ascii = std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  return ascii || is_valid_utf8(text);
}

std::vector<std::string> parse_rules(std::string_view text) {
  std::vector<std::string> rules;
  if (!utf8_ok(text)) return rules;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with("- ")) {
      std::string_view rule = trim_white_space(line.substr(2));
      if (!rule.empty()) rules.emplace_back(rule);
    }
  }
  return rules;
}

// Characters of a valid UTF-8 text: every byte that does not continue a sequence.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The digests of folder rules files as last written, by the file's path, as folder_rules.json holds
// them. Only this program writes that file, so it is read once per data folder and then kept here,
// changed together with the file; the lock covers both.
std::mutex& digests_lock() {
  static std::mutex lock;
  return lock;
}

fs::path digests_path(const fs::path& data) { return data / "folder_rules.json"; }

// Under digests_lock.
json::object& digests_of(const fs::path& data) {
  static std::map<std::string, json::object, std::less<>> loaded;
  auto [it, fresh] = loaded.try_emplace(data.string());
  if (fresh) {
    if (auto bytes = read_bytes(digests_path(data))) {
      auto value = parse_json(*bytes);
      if (value && value->is_object()) it->second = std::move(value->get_object());
    }
  }
  return it->second;
}

bool digest_matches(const fs::path& data, const fs::path& file, std::string_view bytes) {
  std::string digest = sha256_hex(bytes);
  std::lock_guard hold(digests_lock());
  const json::object& digests = digests_of(data);
  auto it = digests.find(file.string());
  return it != digests.end() && it->value().is_string() && it->value().get_string() == digest;
}

Result<> record_digest(const fs::path& data, const fs::path& file, const std::string& digest) {
  std::lock_guard hold(digests_lock());
  json::object changed = digests_of(data);
  changed[file.string()] = digest;
  if (auto written = tools::write_file_atomic(digests_path(data), to_json(changed)); !written)
    return fail("Could not save the rule: " + written.error().text);
  digests_of(data) = std::move(changed);
  return {};
}

Result<> copy_aside(const fs::path& file, std::string_view bytes) {
  fs::path aside = file.parent_path() / (file.stem().string() + " damaged " + std::to_string(now_ms()) +
                                         file.extension().string());
  if (auto copied = tools::write_file_atomic(aside, bytes); !copied)
    return fail("Could not save the rule: the old " + file.filename().string() +
                " could not be kept aside: " + copied.error().text);
  return {};
}

}  // namespace

std::string rules_file_text(const std::vector<std::string>& rules) {
  std::string text(header);
  text += '\n';
  for (const auto& rule : rules) text += "- " + rule + "\n";
  return text;
}

std::vector<std::string> read_rules_file(const fs::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return {};
  return parse_rules(*bytes);
}

Result<> write_rules_file(const fs::path& path, const std::vector<std::string>& rules) {
  if (auto written = tools::write_file_atomic(path, rules_file_text(rules)); !written)
    return fail("Could not save the rule: " + written.error().text);
  return {};
}

fs::path everywhere_rules_path(const fs::path& data) { return data / "rules.md"; }
fs::path folder_rules_path(const fs::path& folder) { return folder / ".corvella" / "rules.md"; }

std::size_t estimate_tokens(std::string_view text) { return (char_count(text) + 3) / 4; }

bool folder_rules_trusted(const fs::path& data, const fs::path& folder) {
  fs::path file = folder_rules_path(folder);
  auto bytes = read_bytes(file);
  return !bytes || digest_matches(data, file, *bytes);  // nothing there to mistrust
}

std::vector<std::string> read_folder_rules(const fs::path& data, const fs::path& folder) {
  fs::path file = folder_rules_path(folder);
  auto bytes = read_bytes(file);
  if (!bytes || !digest_matches(data, file, *bytes)) return {};
  return parse_rules(*bytes);
}

Result<> write_folder_rules(const fs::path& data, const fs::path& folder, const std::vector<std::string>& rules) {
  fs::path file = folder_rules_path(folder);
  std::string text = rules_file_text(rules);
  // The digest goes first: a crash between the two leaves a file that is simply not trusted yet,
  // never a trusted file that someone else wrote.
  if (auto recorded = record_digest(data, file, sha256_hex(text)); !recorded) return recorded;
  if (auto written = tools::write_file_atomic(file, text); !written)
    return fail("Could not save the rule: " + written.error().text);
  return {};
}

Result<> change_rules(const fs::path& data, const std::optional<fs::path>& folder,
                      const std::function<Result<bool>(std::vector<std::string>&)>& change) {
  fs::path file = folder ? folder_rules_path(*folder) : everywhere_rules_path(data);
  tools::FileLock hold = tools::lock_file_path(file);
  std::vector<std::string> rules;
  if (auto bytes = read_bytes(file)) {
    bool ours = !folder || digest_matches(data, file, *bytes);
    if (ours && utf8_ok(*bytes)) {
      rules = parse_rules(*bytes);
    } else if (auto kept = copy_aside(file, *bytes); !kept) {
      return kept;
    }
  }
  auto changed = change(rules);
  if (!changed) return fail(changed.error());
  if (!*changed) return {};
  return folder ? write_folder_rules(data, *folder, rules) : write_rules_file(file, rules);
}

std::string rules_prompt(const fs::path& data, const std::optional<fs::path>& folder) {
  std::vector<std::string> rules = read_rules_file(everywhere_rules_path(data));
  if (folder) {
    for (auto& rule : read_folder_rules(data, *folder))
      if (std::find(rules.begin(), rules.end(), rule) == rules.end()) rules.push_back(std::move(rule));
  }
  if (rules.empty()) return {};
  std::string text(prompt_heading);
  std::size_t chars = char_count(text);
  for (const auto& rule : rules) {
    std::size_t piece = 3 + char_count(rule);
    if ((chars + 3) / 4 + (piece + 3) / 4 > rules_budget) break;
    text += "\n- ";
    text += rule;
    chars += piece;
  }
  return text;
}

std::string rules_prompt(const std::optional<fs::path>& folder) { return rules_prompt(data_folder(), folder); }

}  // namespace corvella::rules
