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
#include "util/folder.h"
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

constexpr std::string_view folder_label = ".corvella/rules.md";
const std::vector<std::string>& folder_names() {
  static const std::vector<std::string> names = {".corvella", "rules.md"};
  return names;
}

// What was read of one rules.md: at most rules_file_limit bytes, and whether the file holds more.
struct Read {
  std::string bytes;
  bool cut = false;
};

// A file cut at the limit ends in the middle of a line, which is left out as well.
Read whole_lines(std::string bytes, bool cut) {
  if (cut) {
    auto last = bytes.rfind('\n');
    bytes.resize(last == std::string::npos ? 0 : last + 1);
  }
  return Read{std::move(bytes), cut};
}

// A rules file as it reads: nothing when none is there, the reader's sentence when it does not read (a
// FIFO, a folder, a link out of the chat's folder). Never waits on a FIFO.
using Reading = Result<std::optional<Read>>;

Reading from_read(std::expected<std::string, tools::ReadFailure> read, bool cut, std::string_view label) {
  if (read) return std::optional<Read>(whole_lines(std::move(*read), cut));
  const tools::ReadFailure& failure = read.error();
  if (failure.why == tools::ReadFailure::Why::look && failure.code == ENOENT) return std::optional<Read>();
  if (failure.code == EXDEV) return fail(std::string(label) + " leads out of the folder through a link");
  return fail(tools::read_failure_text(failure, label, rules_file_limit));
}

Reading read_everywhere_file(const fs::path& path) {
  bool cut = false;
  auto read = tools::read_plain_file(path, rules_file_limit, true, &cut);
  return from_read(std::move(read), cut, path.filename().string());
}

// The folder's rules.md reached beneath the folder: a .corvella (or rules.md) that is a link to
// somewhere else is never followed out of it.
Reading read_folder_file(const fs::path& folder) {
  auto handle = open_rules_folder(folder);
  if (!handle) {
    if (handle.error() == ENOENT) return std::optional<Read>();
    return fail(std::string(folder_label) + " could not be read: " + tools::os_error(handle.error()).text);
  }
  bool cut = false;
  auto read = handle->read(folder_names(), rules_file_limit, &cut);
  return from_read(std::move(read), cut, folder_label);
}

std::optional<Read> read_quietly(Reading reading) {
  if (!reading || !*reading) return std::nullopt;
  return std::move(**reading);
}

// Rules files are nearly always plain ASCII; only a text with a high byte needs the full check.
bool utf8_ok(std::string_view text) {
  bool ascii = std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  return ascii || is_valid_utf8(text);
}

// A rule line holding a control character (a zero byte would cut the system text short) is no rule.
std::vector<std::string> parse_rules(std::string_view text) {
  std::vector<std::string> rules;
  if (!utf8_ok(text)) return rules;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with("- ")) {
      std::string_view rule = trim_white_space(line.substr(2));
      if (!rule.empty() && !has_control_chars(rule)) rules.emplace_back(rule);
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

// A digest of about a hundred bytes per folder: past this the file is not one this program wrote.
constexpr std::uintmax_t digests_limit = 4'000'000;

// Under digests_lock. A file that is there but does not read (a FIFO in its place, say) is the reader's
// sentence and is tried again on the next call; until then no folder file counts, and none is written,
// since writing the file anew would drop every other folder's digest.
Result<json::object*> digests_of(const fs::path& data) {
  static std::map<std::string, json::object, std::less<>> loaded;
  if (auto it = loaded.find(data.string()); it != loaded.end()) return &it->second;
  auto bytes = tools::read_file_if_there(digests_path(data), digests_limit, "folder_rules.json");
  if (!bytes) return fail(std::move(bytes.error()));
  json::object digests;
  if (*bytes) {
    auto value = parse_json(**bytes);
    if (value && value->is_object()) digests = std::move(value->get_object());
  }
  return &loaded.insert_or_assign(data.string(), std::move(digests)).first->second;
}

bool digest_matches(const fs::path& data, const fs::path& file, std::string_view bytes) {
  std::string digest = sha256_hex(bytes);
  std::lock_guard hold(digests_lock());
  auto digests = digests_of(data);
  if (!digests) return false;
  auto it = (*digests)->find(file.string());
  return it != (*digests)->end() && it->value().is_string() && it->value().get_string() == digest;
}

Result<> record_digest(const fs::path& data, const fs::path& file, const std::string& digest) {
  std::lock_guard hold(digests_lock());
  auto digests = digests_of(data);
  if (!digests) return fail("Could not save the rule: " + digests.error());
  json::object changed = **digests;
  changed[file.string()] = digest;
  if (auto written = tools::write_file_atomic(digests_path(data), to_json(changed)); !written)
    return fail("Could not save the rule: " + written.error().text);
  **digests = std::move(changed);
  return {};
}

std::string aside_name(const fs::path& file) {
  return file.stem().string() + " damaged " + std::to_string(now_ms()) + file.extension().string();
}

// Keeps the file as it stands now under a second name beside it ("rules damaged <ms>.md"), so that even
// a file too long to be read whole is kept; the write that follows replaces only its first name. Where
// the file system has no second names, the bytes read are copied, when they are the whole file.
Result<> keep_aside(int dir, const std::string& name, const std::string& aside, const Read& read,
                    const std::function<tools::WriteResult()>& copy) {
  if (::linkat(dir, name.c_str(), dir, aside.c_str(), 0) == 0) return {};
  tools::WriteError why = tools::os_error(errno);
  if (!read.cut) {
    auto copied = copy();
    if (copied) return {};
    why = copied.error();
  }
  return fail("Could not save the rule: the old rules.md could not be kept aside: " + why.text);
}

// The text of a file that is read whole again: never longer than is read.
Result<std::string> text_within_limit(const std::vector<std::string>& rules) {
  std::string text = rules_file_text(rules);
  if (text.size() > rules_file_limit)
    return fail("Could not save the rule: rules.md would be over 1 MB. Delete some rules first.");
  return text;
}

// Where a change of one rules.md reads and writes: the everywhere file by its path in the data folder,
// a folder's file beneath the folder, by descriptor.
struct Place {
  fs::path file;  // as the digests and the lock name it
  bool in_folder = false;
  std::optional<tools::FolderEntry> entry;  // a folder's file, when its .corvella is there

  Reading read() const {
    if (!in_folder) return read_everywhere_file(file);
    if (!entry) return std::optional<Read>();
    bool cut = false;
    auto read = entry->read(rules_file_limit, &cut);
    return from_read(std::move(read), cut, folder_label);
  }

  Result<> keep(const Read& read) const {
    if (!in_folder) {
      std::string aside = (file.parent_path() / aside_name(file)).string();
      return keep_aside(AT_FDCWD, file.string(), aside, read,
                        [&] { return tools::write_file_atomic(aside, read.bytes); });
    }
    std::string aside = aside_name(entry->name());
    return keep_aside(entry->folder(), entry->name(), aside, read, [&] {
      return tools::write_user_file_at(entry->folder(), aside, read.bytes, tools::WriteRoad::new_file);
    });
  }
};

std::string link_out_text() {
  return "Could not save the rule: " + std::string(folder_label) + " leads out of the folder through a link";
}

// The folder's file to change, its .corvella made when missing and `make` asks for it; nothing when it
// is missing and `make` does not.
Result<std::optional<tools::FolderEntry>> folder_entry(const fs::path& folder, bool make) {
  auto handle = open_rules_folder(folder);
  if (!handle) return fail("Could not save the rule: " + tools::os_error(handle.error()).text);
  auto entry = handle->entry(folder_names(), make);
  if (!entry) {
    if (entry.error() == ENOENT && !make) return std::optional<tools::FolderEntry>();
    if (entry.error() == EXDEV) return fail(link_out_text());
    return fail("Could not save the rule: " + tools::os_error(entry.error()).text);
  }
  return std::optional<tools::FolderEntry>(std::move(*entry));
}

// The rules written into the folder's file, after their digest: a crash between the two leaves a file
// that is simply not trusted yet, never a trusted file that someone else wrote.
Result<> write_folder_file(const fs::path& data, const fs::path& folder,
                           std::optional<tools::FolderEntry> entry, const std::vector<std::string>& rules) {
  if (!entry) {
    auto made = folder_entry(folder, true);
    if (!made) return fail(made.error());
    entry = std::move(*made);
  }
  auto text = text_within_limit(rules);
  if (!text) return fail(text.error());
  if (auto recorded = record_digest(data, folder_rules_path(folder), sha256_hex(*text)); !recorded)
    return recorded;
  if (auto written = entry->write(*text); !written) {
    if (written.error().code == ELOOP) return fail(link_out_text());
    return fail("Could not save the rule: " + written.error().text);
  }
  return {};
}

RulesList list_of(std::optional<Read> read) {
  if (!read) return {};
  return RulesList{parse_rules(read->bytes), read->cut};
}

}  // namespace

std::string rules_file_text(const std::vector<std::string>& rules) {
  std::string text(header);
  text += '\n';
  for (const auto& rule : rules) text += "- " + rule + "\n";
  return text;
}

RulesList read_rules(const fs::path& path) { return list_of(read_quietly(read_everywhere_file(path))); }

std::vector<std::string> read_rules_file(const fs::path& path) { return read_rules(path).rules; }

Result<> write_rules_file(const fs::path& path, const std::vector<std::string>& rules) {
  auto text = text_within_limit(rules);
  if (!text) return fail(text.error());
  if (auto written = tools::write_file_atomic(path, *text); !written)
    return fail("Could not save the rule: " + written.error().text);
  return {};
}

std::expected<tools::FolderHandle, int> open_rules_folder(const fs::path& folder) {
  auto handle = tools::FolderHandle::open(folder);
  if (handle || handle.error() != ELOOP) return handle;
  std::error_code ec;
  fs::path real = fs::canonical(folder, ec);
  if (ec) return std::unexpected(ELOOP);
  return tools::FolderHandle::open(real);
}

fs::path everywhere_rules_path(const fs::path& data) { return data / "rules.md"; }
fs::path folder_rules_path(const fs::path& folder) { return folder / ".corvella" / "rules.md"; }

std::size_t estimate_tokens(std::string_view text) { return (char_count(text) + 3) / 4; }

bool folder_rules_trusted(const fs::path& data, const fs::path& folder) {
  auto read = read_quietly(read_folder_file(folder));
  return !read || digest_matches(data, folder_rules_path(folder), read->bytes);  // nothing there to mistrust
}

RulesList read_folder_rules_list(const fs::path& data, const fs::path& folder) {
  auto read = read_quietly(read_folder_file(folder));
  if (!read || !digest_matches(data, folder_rules_path(folder), read->bytes)) return {};
  return list_of(std::move(read));
}

std::vector<std::string> read_folder_rules(const fs::path& data, const fs::path& folder) {
  return read_folder_rules_list(data, folder).rules;
}

Result<> write_folder_rules(const fs::path& data, const fs::path& folder, const std::vector<std::string>& rules) {
  return write_folder_file(data, folder, std::nullopt, rules);
}

Result<> change_rules(const fs::path& data, const std::optional<fs::path>& folder,
                      const std::function<Result<bool>(std::vector<std::string>&)>& change) {
  Place place{folder ? folder_rules_path(*folder) : everywhere_rules_path(data), folder.has_value(),
              std::nullopt};
  tools::FileLock hold = tools::lock_file_path(place.file);
  if (folder) {
    auto entry = folder_entry(*folder, false);
    if (!entry) return fail(entry.error());
    place.entry = std::move(*entry);
  }
  auto read = place.read();
  if (!read) return fail("Could not save the rule: " + read.error());
  std::vector<std::string> rules;
  if (*read) {
    const Read& now = **read;
    // Written back, the rules past the first megabyte would be lost.
    if (now.cut) return fail("Could not save the rule: rules.md is over 1 MB. Delete some rules first.");
    bool ours = !folder || digest_matches(data, place.file, now.bytes);
    if (ours && utf8_ok(now.bytes)) rules = parse_rules(now.bytes);
    if (!ours || !utf8_ok(now.bytes))
      if (auto kept = place.keep(now); !kept) return kept;
  }
  auto changed = change(rules);
  if (!changed) return fail(changed.error());
  if (!*changed) return {};
  if (!folder) return write_rules_file(place.file, rules);
  return write_folder_file(data, *folder, std::move(place.entry), rules);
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
