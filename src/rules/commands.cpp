/*
 * Keeps each project folder's list of named commands in a JSON file, together with the user's yes
 * to each one. A yes is a SHA-256 fingerprint over the command line and the files its words name,
 * so it lapses when either changes. Reads take a folder, map a copied folder to its main one
 * through the settings, and gather the valid entries under that key. Changes hold the store's lock
 * across the whole read, edit and write, so two of them cannot lose each other's work. The list
 * given to the page works out the fingerprints afresh and compares them with the stored ones.
 */
#include "rules/commands.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "util/safe.h"
#include "util/text.h"
#include "util/time.h"

namespace corvella::rules {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t most_commands = 50;
// The two length limits count characters as next_char steps over them, not bytes. The refusal
// texts in set_command_list spell out all three limits, so a changed number has to be changed
// there too.
constexpr std::size_t longest_name = 60;
constexpr std::size_t longest_run = 4000;

// Drops every slash at the end, so "/work/app//" becomes "/work/app". The result is a view into
// the caller's text and lives no longer than it.
std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// What commands.json holds: nothing when it is missing, its bytes otherwise, or the reason it could not
// be read.
struct FileRead {
  // Set only once a regular file is open. A failed open other than "not found" leaves this false
  // with an error set, so this flag alone does not tell a missing file from an unreadable one.
  bool there = false;
  std::string bytes;
  std::optional<std::string> error;
};

FileRead read_whole(const fs::path& path) {
  FileRead out;
  // Without O_NONBLOCK, opening a FIFO that nobody writes to would wait for ever, before fstat
  // could turn it away.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) out.error = std::strerror(errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    out.error = "it is not a plain file";
    ::close(fd);
    return out;
  }
  out.there = true;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The bytes read so far stay in the result beside the error, so a caller has to look at the
    // error before it uses them.
    if (n < 0) out.error = std::strerror(errno);
    if (n <= 0) break;
    out.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<json::value> parse_file_value(std::string_view bytes) {
  // A UTF-8 byte order mark, which some editors put first, is not JSON and is taken off before
  // parsing.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  auto parsed = parse_json(bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The file's value, or null when it is missing, unreadable or does not parse.
json::value read_commands_value(const CommandStore& store) {
  FileRead file = read_whole(store.file);
  if (!file.there || file.error) return nullptr;
  auto value = parse_file_value(file.bytes);
  return value ? std::move(*value) : json::value(nullptr);
}

// A key that is missing or holds something other than a string gives empty text, which the callers
// treat like a blank entry.
std::string trimmed_text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return {};
  return std::string(trim_white_space(v->get_string()));
}

// Only a JSON false gives false. A missing key, or a value of another type such as "no", counts as
// true.
bool bool_or_true(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return !(v && v->is_bool()) || v->get_bool();
}

// Writes two spaces of indent per level by calling itself for nested values. The caller has
// already placed the cursor, so a value never indents its own first line, only its members and its
// closing bracket.
void write_pretty(std::string& out, const json::value& v, int depth) {
  auto indent = [&](int d) { out.append(static_cast<std::size_t>(d) * 2, ' '); };
  if (v.is_object()) {
    const json::object& o = v.get_object();
    if (o.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& item : o) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      // Going through the serializer escapes quotes and control characters in the key.
      out += json::serialize(json::string(item.key()));
      out += ": ";
      write_pretty(out, item.value(), depth + 1);
    }
    out += "\n";
    indent(depth);
    out += "}";
  } else if (v.is_array()) {
    const json::array& a = v.get_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& item : a) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      write_pretty(out, item, depth + 1);
    }
    out += "\n";
    indent(depth);
    out += "]";
  } else {
    out += json::serialize(v);
  }
}

std::string pretty_json(const json::value& v) {
  std::string out;
  write_pretty(out, v, 0);
  return out;
}

// The value to change under the store's lock, and the bytes of a file that was there but did not parse
// or was not an object. One that cannot be read at all is not written over.
struct ForChange {
  json::object value;
  std::optional<std::string> damaged;
};

Result<ForChange> read_for_change(const CommandStore& store) {
  FileRead file = read_whole(store.file);
  // The error is tested before the missing case, because a file that could not be opened also has
  // `there` false. In the other order it would pass for a missing one, and the next save would
  // write a fresh list over it.
  if (file.error) return fail("commands.json could not be read: " + *file.error);
  if (!file.there) return ForChange{};
  auto value = parse_file_value(file.bytes);
  if (value && value->is_object()) return ForChange{std::move(value->get_object()), std::nullopt};
  // The caller starts from an empty object, and the old bytes travel along so that write_commands
  // can put them aside.
  return ForChange{json::object{}, std::move(file.bytes)};
}

// Writes the whole value. A damaged file is copied aside first, so the write never loses the lists the
// user may still get back from it.
Result<> write_commands(const CommandStore& store, const ForChange& change) {
  if (change.damaged) {
    fs::path aside = store.file.parent_path() / ("commands damaged " + std::to_string(now_ms()) + ".json");
    if (auto copied = tools::write_file_atomic(aside, *change.damaged); !copied)
      return fail("the damaged commands.json could not be kept aside: " + copied.error().text);
  }
  if (auto written = tools::write_file_atomic(store.file, pretty_json(change.value)); !written)
    return fail(written.error().text);
  return {};
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    // next_char moves i past one whole character, so "é" in UTF-8 counts as 1 although it takes
    // two bytes.
    next_char(text, i);
    ++n;
  }
  return n;
}

// Leaves out whatever equals the default on reading: no "ok" reads back as empty text, and no "on"
// reads back as true.
json::object entry_object(const CommandEntry& e) {
  json::object o{{"name", e.name}, {"run", e.run}};
  if (!e.ok.empty()) o["ok"] = e.ok;
  if (!e.on) o["on"] = false;
  return o;
}

// Feeds the digest one named file: only a regular file (a FIFO or a device such as /dev/zero would
// never end), opened without waiting and read in pieces, so no file is ever held whole.
void feed_file(EVP_MD_CTX* digest, std::string_view word, const fs::path& path) {
  // The check by path comes first so that a device is not even opened. The fstat after the open
  // repeats it on the file actually held, since the path may lead elsewhere by then.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  // The length goes in before the bytes, so it is the size at the open; a file that changes while it is
  // read gives some other fingerprint, which only asks the user again.
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  unsigned char length[8];
  // Lowest byte first, whatever the machine's own order: a size of 300 gives 44, 1 and then six
  // zeros.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(size >> (8 * i));
  EVP_DigestUpdate(digest, word.data(), word.size());
  EVP_DigestUpdate(digest, length, sizeof length);
  static constexpr std::size_t piece = 1 << 20;
  std::unique_ptr<char[]> buffer(new char[piece]);
  // Reading stops at the size taken at the open, so a file that keeps growing cannot hold the
  // loop. One that shrinks ends it early through a read of 0.
  std::uint64_t left = size;
  while (left > 0) {
    ssize_t n = ::read(fd, buffer.get(), static_cast<std::size_t>(std::min<std::uint64_t>(left, piece)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    EVP_DigestUpdate(digest, buffer.get(), static_cast<std::size_t>(n));
    left -= static_cast<std::uint64_t>(n);
  }
  ::close(fd);
}

// Words end at ASCII white space, quotes and the shell's separators.
bool is_word_char(char c) {
  static constexpr std::string_view breaks = " \t\n\v\f\r\"';()&|";
  return breaks.find(c) == std::string_view::npos;
}

}  // namespace

// Splits a command line into the words that may name files, without running or expanding anything.
// For example, bash "my dir/check.sh" && ls gives bash, my dir/check.sh and ls. The words are
// views into the line, so the line must outlive them.
std::vector<std::string_view> run_line_words(std::string_view line) {
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < line.size();) {
    char c = line[i];
    if (c == '"' || c == '\'') {
      // Only the same kind of quote closes the word, so "it's here" in double quotes stays one
      // word with its apostrophe.
      std::size_t close = line.find(c, i + 1);
      if (close != std::string_view::npos && close > i + 1) {
        words.push_back(line.substr(i + 1, close - i - 1));
        i = close + 1;
        continue;
      }
      ++i;  // an empty pair or a quote without its partner starts no word
      continue;
    }
    if (!is_word_char(c)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < line.size() && is_word_char(line[end])) ++end;
    words.push_back(line.substr(i, end - i));
    i = end;
  }
  return words;
}

// Compares the text alone: "/work/app/" equals "/work/app", but links and ".." are not resolved.
bool same_command_folder(std::string_view key, std::string_view folder) {
  return without_trailing_slashes(key) == without_trailing_slashes(folder);
}

// Lets a copy of a project share the list of its main folder. With an entry whose path is
// "/w/app-2/" and main is "/w/app", the folder "/w/app-2" gives "/w/app". When the settings are
// missing, unreadable or name no such copy, the folder is its own key.
std::string main_folder_key(const CommandStore& store, const fs::path& folder) {
  std::string own = folder.string();
  FileRead file = read_whole(store.settings);
  if (!file.there || file.error) return own;
  auto settings = parse_file_value(file.bytes);
  const json::value* copies = settings ? member(*settings, "copies") : nullptr;
  if (!copies || !copies->is_array()) return own;
  for (const auto& copy : copies->get_array()) {
    auto path = text_member(copy, "path");
    if (!path || !same_command_folder(*path, own)) continue;
    auto main = text_member(copy, "main");
    return main ? std::string(*main) : own;
  }
  return own;
}

// Takes no lock and reports no error: a missing or damaged file simply gives an empty list.
// Entries without a name or a command line are skipped one by one, so a bad one does not hide the
// rest. Keys that differ only in trailing slashes have their lists joined in file order.
std::vector<CommandEntry> read_command_list(const CommandStore& store, const fs::path& folder) {
  std::vector<CommandEntry> out;
  const std::string key = main_folder_key(store, folder);
  json::value value = read_commands_value(store);
  if (!value.is_object()) return out;
  for (const auto& item : value.get_object()) {
    if (!same_command_folder(item.key(), key) || !item.value().is_array()) continue;
    for (const auto& element : item.value().get_array()) {
      if (!element.is_object()) continue;
      const json::object& o = element.get_object();
      CommandEntry e{trimmed_text(o, "name"), trimmed_text(o, "run"), trimmed_text(o, "ok"),
                     bool_or_true(o, "on")};
      if (e.name.empty() || e.run.empty()) continue;
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::vector<CommandEntry> switched_on_commands(const CommandStore& store, const fs::path& folder) {
  auto list = read_command_list(store, folder);
  std::erase_if(list, [](const CommandEntry& e) { return !e.on; });
  return list;
}

std::vector<std::string> allowed_commands(const CommandStore& store, const fs::path& folder) {
  std::vector<std::string> names;
  for (auto& e : switched_on_commands(store, folder)) names.push_back(std::move(e.name));
  return names;
}

// The name has to match exactly, case included, and a switched-off command is answered like an
// unknown one. The entry comes back with its stored `ok`, which is not compared with a fingerprint
// here.
Result<CommandEntry> find_allowed_command(const CommandStore& store, const fs::path& folder,
                                          std::string_view name) {
  for (auto& e : switched_on_commands(store, folder))
    if (e.name == name) return std::move(e);
  return fail(no_such_command_text);
}

// Hashes the command line, then the word, length and bytes of each regular file its words name, in
// order. Words that name no such file add nothing more, so creating that file later changes the
// result. The answer is 64 lowercase hex digits.
std::string command_fingerprint(const fs::path& folder, std::string_view run) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
  EVP_DigestUpdate(digest.get(), run.data(), run.size());
  // Every file a word names counts, inside the folder or not: a yes given to "bash ../tools/check.sh"
  // must stop counting once that script changes.
  for (std::string_view word : run_line_words(run)) {
    // A path handed to the system ends at a zero byte, so such a word would name a different,
    // shorter path.
    if (word.find('\0') != std::string_view::npos) continue;
    if (word.starts_with('/'))
      feed_file(digest.get(), word, fs::path(word));
    else if (!folder.empty())
      feed_file(digest.get(), word, folder / fs::path(word));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(digest.get(), out, &size);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    // The high half of each byte comes first, so 0xA7 becomes "a7".
    text += hex[out[i] >> 4];
    text += hex[out[i] & 15];
  }
  return text;
}

json::array command_list_for_page(const CommandStore& store, const fs::path& folder) {
  json::array out;
  for (const auto& e : read_command_list(store, folder)) {
    // The fingerprint uses the folder passed in, while the stored yes belongs to the main folder's
    // list. A copy whose script differs from the main folder's therefore shows the command as not
    // allowed.
    bool allowed = !e.ok.empty() && e.ok == command_fingerprint(folder, e.run);
    out.push_back(json::object{{"name", e.name}, {"run", e.run}, {"on", e.on}, {"allowed", allowed}});
  }
  return out;
}

Result<> save_command_yes(CommandStore& store, const fs::path& folder, std::string_view name,
                          std::string_view fingerprint) {
  // Held until the write is done, because the whole file is rewritten from what is read here.
  std::lock_guard hold(store.lock);
  const std::string key = main_folder_key(store, folder);
  auto change = read_for_change(store);
  if (!change) return fail("Your answer could not be saved: " + change.error());
  bool changed = false;
  for (auto& item : change->value) {
    if (!same_command_folder(item.key(), key) || !item.value().is_array()) continue;
    for (auto& element : item.value().get_array()) {
      if (!element.is_object()) continue;
      json::object& o = element.get_object();
      const json::value* n = o.if_contains("name");
      if (!n || !n->is_string() || n->get_string() != name) continue;
      // The fingerprint is stored as the caller gave it and not worked out again, so the yes
      // stands for that state of the files and not for a later one.
      o["ok"] = std::string(fingerprint);
      changed = true;
    }
  }
  // With no such entry (a missing or damaged file among them) there is nothing to record, and the file
  // is left as it is.
  if (!changed) return {};
  if (auto written = write_commands(store, *change); !written)
    return fail("Your answer could not be saved: " + written.error());
  return {};
}

// Replaces the folder's whole list, or nothing at all: every entry is checked before the file is
// read for the change, and the first bad one ends the call with the file untouched.
Result<json::array> set_command_list(CommandStore& store, const fs::path& folder, const json::array& list) {
  std::vector<CommandEntry> entries;
  {
    std::lock_guard hold(store.lock);
    if (list.size() > most_commands) return fail("At most 50 commands");
    std::vector<std::string> lowered;
    for (const auto& element : list) {
      CommandEntry e;
      if (element.is_object()) {
        const json::object& o = element.get_object();
        e.name = trimmed_text(o, "name");
        e.run = trimmed_text(o, "run");
        e.on = bool_or_true(o, "on");
      }
      // An element that is not an object was left with empty fields and is refused here too, where
      // reading the file would just skip it.
      if (e.name.empty() || e.run.empty()) return fail("Every command needs a name and something to run");
      // Names go into the coding agent's instructions, where a zero byte cuts off all that follows; a
      // command line with one would run only its first part.
      if (has_control_chars(e.name) || e.run.find('\0') != std::string::npos)
        return fail("A command holds a control character (such as a zero byte). Take it out and it saves.");
      if (scalar_count(e.name) > longest_name || scalar_count(e.run) > longest_run)
        return fail("A name can be 60 letters and a command 4,000");
      // Names are compared in lower case after trimming, so "Build" and " build" clash.
      std::string low = lower_text(e.name);
      if (std::find(lowered.begin(), lowered.end(), low) != lowered.end())
        return fail("Two commands are called " + e.name);
      lowered.push_back(std::move(low));
      entries.push_back(std::move(e));
    }

    auto change = read_for_change(store);
    if (!change) return fail("The list could not be saved: " + change.error());
    json::object* value = &change->value;
    const std::string key = main_folder_key(store, folder);
    json::object::iterator at = value->end();
    for (auto it = value->begin(); it != value->end(); ++it)
      if (same_command_folder(it->key(), key)) {
        at = it;
        break;
      }
    json::array old;
    // Copied out before the new list takes its place, since the earlier answers are still needed
    // below.
    if (at != value->end() && at->value().is_array()) old = at->value().get_array();
    json::array fresh;
    for (auto& e : entries) {
      for (const auto& element : old) {
        if (!element.is_object()) continue;
        const json::object& o = element.get_object();
        const json::value* ok = o.if_contains("ok");
        if (trimmed_text(o, "name") != e.name || trimmed_text(o, "run") != e.run) continue;
        // An earlier yes is carried over only while name and command line are both unchanged;
        // editing "make test" to "make test -j4" drops it. An "ok" in the incoming list is never
        // read, so the page cannot grant one this way.
        if (ok && ok->is_string() && !ok->get_string().empty()) e.ok = std::string(ok->get_string());
        break;
      }
      fresh.push_back(entry_object(e));
    }
    // Writing through the found entry keeps the key as the file spells it, where inserting could
    // add a second key that differs only by a slash.
    if (at != value->end())
      at->value() = std::move(fresh);
    else
      (*value)[key] = std::move(fresh);
    if (auto written = write_commands(store, *change); !written)
      return fail("The list could not be saved: " + written.error());
  }
  // The lock is released by now, so hashing the named files, which may be large, does not hold up
  // other changes.
  return command_list_for_page(store, folder);
}

}  // namespace corvella::rules
