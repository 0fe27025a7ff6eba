/*
 * Checks a signed feed for a newer version, downloads the Linux program it names and swaps it in
 * for the running file. `look_for_update` serves both the command and the timer: it takes the
 * gate, runs `check_updates` and publishes the outcome through `set_update_state`, which stores it
 * and emits the full record to the shell. The order within a check matters: the signature is
 * verified over the raw bytes before they are parsed, and size and digest are compared before
 * `install_update` touches the program's folder. `state` and `text` each have a lock, held for one
 * copy or assignment and not across a `co_await`. The swapped file takes effect after a restart,
 * so `text` remembers what this run has already installed.
 */
#include "updates/updates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <boost/json/basic_parser_impl.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>

#include "core/application.h"
#include "shell/config.h"
#include "util/asio_frames.h"
#include "util/http.h"
#include "util/safe.h"
#include "util/text.h"

namespace corvella {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* not_right = "The update's version file is not right, so nothing was downloaded.";
constexpr const char* not_reached = "Corvella could not reach its website. It tries again later.";
constexpr const char* stopped = "The update's download stopped. It tries again later.";
constexpr const char* mismatch = "The download did not match the version file, so it was thrown away.";
constexpr std::size_t feed_limit = 100'000;
// The base64 of a 64-byte signature takes 88 characters, so this leaves room for white space
// around it.
constexpr std::size_t signature_limit = 200;
// These cut what the pages are shown and refuse nothing: a feed with 15 notes is accepted and its
// last three are dropped.
constexpr std::size_t kept_notes = 12, note_chars = 300;

std::string system_text(int code) { return tools::os_error(code).text; }

// What the feed reader needs beyond a plain parse: no object anywhere may give a key twice, since the
// parsed value would keep only one of them and hide which one was meant.
class DuplicateKeys {
 public:
  // `basic_parser` demands these four limits of its handler. The largest value leaves them open
  // here; `check_updates` has already bounded the text by `feed_limit`.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  // Each object gets its own set, so a nested object may reuse an outer key: {"a":{"a":1}} passes,
  // while {"a":1,"a":2} does not.
  bool on_object_begin(boost::system::error_code&) {
    open_.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    // The enclosing object's set is on top again, so keys after a nested value are still compared
    // with those before it.
    open_.pop_back();
    return true;
  }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
  // The parser may hand over a key in several pieces; they gather in `key_` until `on_key` brings
  // the last one.
  bool on_key_part(std::string_view part, std::size_t, boost::system::error_code&) {
    key_.append(part);
    return true;
  }
  // Pieces arrive with their escapes decoded, so two spellings of the same key count as one.
  bool on_key(std::string_view part, std::size_t, boost::system::error_code& ec) {
    key_.append(part);
    bool fresh = open_.back().insert(std::move(key_)).second;
    // A moved-from string has no promised content, so it is emptied before the next key starts.
    key_.clear();
    // The parser expects an error code whenever a handler returns false.
    if (!fresh) ec = boost::json::error::syntax;
    return fresh;
  }
  bool on_string_part(std::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(std::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, std::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(std::uint64_t, std::string_view, boost::system::error_code&) { return true; }
  bool on_double(double, std::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

 private:
  // One set for each object still open, the innermost last. A key can arrive only inside an
  // object, so `back()` has an element.
  std::vector<std::set<std::string>> open_;
  std::string key_;
};

// Runs a second parse that builds no value and just watches the keys. The parser stops after the
// first complete value without an error, so comparing `used` with the text's size is what refuses
// trailing text.
bool keys_given_once(std::string_view text) {
  boost::json::basic_parser<DuplicateKeys> parser(boost::json::parse_options{});
  boost::system::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  return !ec && used == text.size();
}

// The fields of a record given as an object (by name) or as an array (in order; missing ones at the end
// read as absent). Nothing when the value is neither or the array is too long.
std::optional<std::vector<const json::value*>> fields_of(const json::value& v,
                                                          std::initializer_list<std::string_view> names) {
  // The pointers lead into `v`, which must outlive them, and a null pointer stands for an absent
  // field. With the five feed names, the array ["1.2.0", []] gives two pointers and three nulls.
  std::vector<const json::value*> out;
  if (const auto* o = v.if_object()) {
    // Keys of the object that are not among the names are passed over without an error.
    for (auto name : names) out.push_back(o->if_contains(name));
    return out;
  }
  if (const auto* a = v.if_array()) {
    if (a->size() > names.size()) return std::nullopt;
    for (std::size_t i = 0; i < names.size(); ++i) out.push_back(i < a->size() ? &(*a)[i] : nullptr);
    return out;
  }
  return std::nullopt;
}

// Checks the types only; the ranges and the characters of the name and digest are left to
// `check_part`.
std::optional<FeedPart> read_part(const json::value& v) {
  auto f = fields_of(v, {"file", "size", "sha512"});
  if (!f) return std::nullopt;
  const json::value *file = (*f)[0], *size = (*f)[1], *sha = (*f)[2];
  if (!file || !file->is_string() || !size || !sha || !sha->is_string()) return std::nullopt;
  FeedPart part;
  // Boost.JSON stores a whole number as signed when it fits, so 5000 arrives through the second
  // branch and the first takes the very large ones. A negative number or 5000.0, which is a
  // double, is refused.
  if (size->is_uint64())
    part.size = size->as_uint64();
  else if (size->is_int64() && size->as_int64() >= 0)
    part.size = static_cast<std::uint64_t>(size->as_int64());
  else
    return std::nullopt;
  part.file = file->as_string();
  part.sha512 = sha->as_string();
  return part;
}

// A part field: missing and null give nothing; anything else must be a whole part.
bool read_optional_part(const json::value* v, std::optional<FeedPart>& out) {
  if (!v || v->is_null()) return true;
  out = read_part(*v);
  return out.has_value();
}

// Finishes the digest, so it can be called once for each context. SHA-512 gives 64 bytes and thus
// 128 lower-case digits.
std::string sha512_hex(EVP_MD_CTX* digest) {
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(digest, bytes, &n);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // The high four bits come first: the byte 0xA7 gives "a", then "7".
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Compares the values of hex digits, so "AB" equals "ab". A character that is no hex digit makes
// the answer false even when both sides have it.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (hex_value(a[i]) != hex_value(b[i]) || hex_value(a[i]) < 0) return false;
  return true;
}

// Removes whatever is at the path, a folder with its content too; a failure is ignored.
void remove_any(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// A missing section, a missing key and a value that is not a boolean all count as off; automatic
// updates need a stored true.
bool auto_is_on(Store& store) {
  auto section = store_read(store, "updates");
  const json::value* on = section ? member(*section, "auto") : nullptr;
  return on && on->is_bool() && on->as_bool();
}

// Flushing the file alone does not make a new name durable; the folder's entry has to reach the
// disk too. A failure is ignored because the swap has already taken place.
void fsync_folder(const fs::path& folder) {
  tools::Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

// Copies `from` to a new file `to` with `mode`, flushed to disk. The errno of the first failure.
int copy_file_flushed(const fs::path& from, const fs::path& to, mode_t mode) {
  tools::Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return errno;
  ::unlink(to.c_str());
  // The mask drops the file type bits of `st_mode`: 0100755 becomes 0755. `O_EXCL` makes the call
  // fail if something reappeared at the path after the unlink.
  tools::Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777));
  if (out.get() < 0) return errno;
  // The code is passed by value, so `errno` is read before the unlink can change it.
  auto failed = [&](int code) {
    ::unlink(to.c_str());
    return code;
  };
  // `open` applies the umask, which would turn 0755 into 0750 under a umask of 027; this sets the
  // exact mode.
  if (::fchmod(out.get(), mode & 07777) != 0) return failed(errno);
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;
    // `write` may take fewer bytes than offered, so the rest of the buffer is offered again from
    // `done`.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return failed(errno);
      done += w;
    }
  }
  // The content must be on disk before the caller renames the file over the program, or a crash
  // could leave the program's name on incomplete content.
  if (::fsync(out.get()) != 0) return failed(errno);
  return 0;
}

}  // namespace

// `path` is set only after both reads have worked, so a caller that finds a path can rely on
// `modified`.
ExeTime read_exe_time() {
  ExeTime t;
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return t;
  auto modified = exe_modified_time(path);
  if (!modified) return t;
  t.path = path;
  t.modified = *modified;
  return t;
}

std::optional<fs::file_time_type> exe_modified_time(const fs::path& program) {
  std::error_code ec;
  auto modified = fs::last_write_time(program, ec);
  if (ec) return std::nullopt;
  return modified;
}

#ifndef CORVELLA_UPDATE_FEED
#error "the build names the update feed (CORVELLA_UPDATE_FEED, empty for none)"
#endif
const char* const update_feed = CORVELLA_UPDATE_FEED;
const char* const update_key = CORVELLA_UPDATE_KEY;

void use_update_settings(UpdatesState& updates) {
  updates.feed = update_feed;
  updates.key = update_key;
  // Being set is enough, whatever the value; each of the two overrides below then applies on its
  // own.
  if (!std::getenv("CORVELLA_TEST")) return;
  if (const char* feed = std::getenv("CORVELLA_TEST_UPDATE_FEED")) updates.feed = feed;
  if (const char* key = std::getenv("CORVELLA_TEST_UPDATE_KEY")) updates.key = key;
}

// The arrays compare number by number, so 1.10.0 is above 1.9.3, which a comparison of the texts
// would get wrong.
std::optional<std::array<std::uint64_t, 3>> parse_version(std::string_view text) {
  std::array<std::uint64_t, 3> out{};
  // `piece` is the index of the number being read and `digits` counts its digits so far.
  std::size_t piece = 0, digits = 0;
  for (char c : text) {
    if (c == '.') {
      if (digits == 0 || ++piece > 2) return std::nullopt;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      // Six digits hold each number to 999999, so the sum below cannot overflow.
      if (++digits > 6) return std::nullopt;
      out[piece] = out[piece] * 10 + static_cast<std::uint64_t>(c - '0');
    } else {
      return std::nullopt;
    }
  }
  // "1.2" ends with `piece` at 1 and "1.2." with no digits in the last number; both are refused.
  if (piece != 2 || digits == 0) return std::nullopt;
  return out;
}

Result<Feed> read_feed(std::string_view text) {
  auto parsed = parse_json(text);
  // `parse_json` supplies the value and the second pass rules out repeated keys, which the value
  // itself can no longer show.
  if (!parsed || !keys_given_once(text)) return fail(not_right);
  auto f = fields_of(*parsed, {"version", "notes", "mac", "windows", "linux"});
  if (!f) return fail(not_right);
  const json::value* version = (*f)[0];
  const json::value* notes = (*f)[1];
  if (!version || !version->is_string()) return fail(not_right);
  Feed feed;
  feed.version = version->as_string();
  // Notes may be absent, but a null is present and is no array, so it refuses the feed. The parts
  // below do accept null.
  if (notes) {
    if (!notes->is_array()) return fail(not_right);
    for (const auto& note : notes->as_array()) {
      if (!note.is_string()) return fail(not_right);
      feed.notes.emplace_back(note.as_string());
    }
  }
  // A malformed part for another system refuses the whole feed here too.
  if (!read_optional_part((*f)[2], feed.for_mac) || !read_optional_part((*f)[3], feed.for_windows) ||
      !read_optional_part((*f)[4], feed.for_linux))
    return fail(not_right);
  return feed;
}

bool feed_signature_holds(std::string_view bytes, std::string_view signature, std::string_view key) {
  auto raw_key = base64_decode(trim_white_space(key));
  auto raw_signature = base64_decode(trim_white_space(signature));
  // An Ed25519 key is 32 raw bytes and its signature 64. The key's size must be settled first,
  // since the call below reads 32 bytes from the pointer.
  if (!raw_key || raw_key->size() != 32 || !raw_signature || raw_signature->size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(raw_key->data()), 32);
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so no digest is named and the whole message goes in with one
  // call. Only a result of 1 is a match; OpenSSL also reports errors with other values.
  bool holds = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
               EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(raw_signature->data()),
                                raw_signature->size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                bytes.size()) == 1;
  // Both free functions run on every outcome, and freeing a null context does nothing.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return holds;
}

Result<std::string> check_part(std::string_view feed, const FeedPart& part) {
  const std::string& file = part.file;
  // Refusing a leading dot rules out "." and "..", and the loop below allows no slash, so the name
  // stays within the feed's folder.
  if (file.empty() || file.size() > 99 || file[0] == '.') return fail(not_right);
  for (char c : file) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '_' || c == '.';
    if (!allowed) return fail(not_right);
  }
  if (part.size < 1 || part.size > 100'000'000) return fail(not_right);
  if (part.sha512.size() != 128) return fail(not_right);
  for (char c : part.sha512)
    if (hex_value(c) < 0) return fail(not_right);
  auto slash = feed.rfind('/');
  if (slash == std::string_view::npos) return fail("no address");
  // The slash is kept: a feed ending in "up/latest.json" and the file "corvella.bin" give
  // "up/corvella.bin".
  return std::string(feed.substr(0, slash + 1)) + file;
}

// Everything that can fail early is done before the last rename, so until then a failure leaves
// the program path as it was.
Result<> install_update(const fs::path& download, const fs::path& program, const fs::path& updates_folder) {
  {
    tools::Descriptor in(::open(download.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return fail(system_text(errno));
    unsigned char magic[4];
    std::size_t got = 0;
    // A read may return fewer than four bytes, so it repeats until the array is full; a shorter
    // file fails as ended.
    while (got < sizeof magic) {
      ssize_t n = ::read(in.get(), magic + got, sizeof magic - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(system_text(errno));
      if (n == 0) return fail("unexpected end of file");
      got += static_cast<std::size_t>(n);
    }
    // An ELF file starts with these four bytes. The literal is split because E is a hex digit and
    // would otherwise be read as part of the escape.
    if (std::memcmp(magic, "\x7f" "ELF", 4) != 0)
      return fail("The download is not a Linux program, so it was thrown away.");
  }
  const fs::path folder = program.parent_path();
  // A rename replaces a file in one step only within a file system, so the download is first
  // copied into the program's own folder.
  const fs::path next = folder / "corvella.next";
  struct stat running {};
  // The download was created with mode 0600; taking the mode of the present program keeps the new
  // one executable.
  if (::stat(program.c_str(), &running) != 0) return fail(system_text(errno));
  if (int code = copy_file_flushed(download, next, running.st_mode))
    return fail("Corvella could not write in its own folder (" + system_text(code) +
                "). Move Corvella to a folder of your own.");
  auto could_not_replace = [&](int code) {
    remove_any(next);
    return fail("Corvella could not replace itself in its folder (" + system_text(code) +
                "). Move Corvella to a folder of your own.");
  };
  // The running file is kept by a second name rather than moved, so that the program path is never
  // missing. A link cannot cross file systems; then the copy stays beside the program.
  fs::path before = updates_folder / "corvella.before";
  // `link` fails when the new name exists, so the copy kept by an earlier update has to go first.
  remove_any(before);
  if (::link(program.c_str(), before.c_str()) != 0) {
    before = folder / "corvella.before";
    remove_any(before);
    if (::link(program.c_str(), before.c_str()) != 0) return could_not_replace(errno);
  }
  if (::rename(next.c_str(), program.c_str()) != 0) {
    // Saved at once, since the removal below may change `errno`.
    int code = errno;
    remove_any(before);
    return could_not_replace(code);
  }
  fsync_folder(folder);
  return {};
}

// Starts from a copy of the state, so the store is read without holding the lock. A state that is
// no object gives a record with just the three added fields.
json::value update_state_record(UpdatesState& updates) {
  json::object record;
  {
    std::lock_guard hold(updates.state_lock);
    if (const auto* o = updates.state.if_object()) record = *o;
  }
  auto section = store_read(*updates.store, "updates");
  const json::value* on = section ? member(*section, "auto") : nullptr;
  // Null tells the pages that no choice is stored, which differs from a stored false even though
  // `auto_is_on` treats both as off.
  record["auto"] = on && on->is_bool() ? *on : json::value(nullptr);
  record["have"] = std::string(config::version);
  record["here"] = !updates.feed.empty();
  return record;
}

void set_update_state(UpdatesState& updates, json::value state) {
  {
    // The inner block releases the lock before the record is built: `update_state_record` takes
    // the same mutex, which cannot be locked twice by one thread.
    std::lock_guard hold(updates.state_lock);
    updates.state = std::move(state);
  }
  if (auto app = updates.app.lock()) app->shell.emit("updates", update_state_record(updates));
}

namespace {

http::Options update_request(std::string url, std::optional<std::chrono::milliseconds> total, bool https) {
  http::Options o;
  o.url = std::move(url);
  o.headers = {{"User-Agent", "Corvella"}};
  o.connect_timeout = 15s;
  o.total_timeout = total;
  o.stall_timeout = 60s;
  o.https_only = https;
  return o;
}

struct SmallBody {
  http::Response answer;
  std::string body;
  bool too_big = false;  // it grew past its limit, and the transfer was ended there
};

// A body of status 200 held in memory only up to `limit` bytes.
asio::awaitable<SmallBody> small_get(std::string url, std::size_t limit, bool https) {
  // The sink shares ownership of the buffer and the flag, so they stay valid for as long as it
  // exists.
  auto body = std::make_shared<std::string>();
  auto over = std::make_shared<bool>(false);
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  auto sink = [body, over, limit](const http::Response& head, std::string_view bytes) {
    if (head.status != 200) return false;
    body->append(bytes);
    // Tested after the append, so a body of exactly `limit` bytes passes. With a limit of 200,
    // pieces of 150 and 60 bytes raise the flag at 210.
    if (body->size() > limit) {
      *over = true;
      return false;
    }
    return true;
  };
  SmallBody out;
  auto fetching = http::fetch_async(update_request(std::move(url), 20s, https), std::move(sink));
  out.answer = co_await std::move(fetching);
  out.body = std::move(*body);
  out.too_big = *over;
  co_return out;
}

// What the body's pieces meet on the client's thread; read here only once the transfer has ended.
struct Download {
  Download() = default;
  // A copy would free the same digest context twice.
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;
  tools::Descriptor fd;
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  // `total` counts the bytes received and `size` is what the feed promised.
  std::uint64_t total = 0, size = 0;
  bool over = false;
  int write_error = 0;
  ~Download() { EVP_MD_CTX_free(digest); }
};

// Streams the file into `part_path`: the size is tested before each piece is written and each piece goes
// through the digest, so nothing is ever held whole.
asio::awaitable<Result<>> download(std::string address, FeedPart part, fs::path part_path, bool https) {
  auto d = std::make_shared<Download>();
  d->size = part.size;
  // Truncation drops what an interrupted download left behind; each download starts from its first
  // byte.
  d->fd = tools::Descriptor(::open(part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (d->fd.get() < 0) co_return fail(system_text(errno));
  if (!d->digest || EVP_DigestInit_ex(d->digest, EVP_sha512(), nullptr) != 1) co_return fail("SHA-512 is not available.");
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  auto sink = [d](const http::Response& head, std::string_view bytes) {
    if (head.status != 200) return false;
    d->total += bytes.size();
    // With a promised size of 1000, pieces of 600 and 500 bytes stop at 1100, and none of the
    // second piece is written.
    if (d->total > d->size) {
      d->over = true;
      return false;
    }
    EVP_DigestUpdate(d->digest, bytes.data(), bytes.size());
    while (!bytes.empty()) {
      ssize_t n = ::write(d->fd.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        d->write_error = errno;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  // No total time is given, since a large file on a slow line may take long; the connect and stall
  // limits still apply.
  auto fetching = http::fetch_async(update_request(address, std::nullopt, https), std::move(sink));
  http::Response r = co_await std::move(fetching);
  if (!r.answered()) co_return fail(stopped);
  if (r.status != 200)
    co_return fail("The update's download answered with error " + std::to_string(r.status) + ". It tries again later.");
  // The sink ends the transfer itself in these two cases, so they are tested before `complete()`
  // to report the real reason instead of a stopped download.
  if (d->over) co_return fail(mismatch);
  if (d->write_error) co_return fail("Could not save the update: " + system_text(d->write_error));
  if (!r.complete()) co_return fail(stopped);
  if (::fsync(d->fd.get()) != 0) co_return fail(system_text(errno));
  // A body that ended short is caught here, as the sink only notices one that is too long. The
  // digest is finished at this single place.
  if (d->total != d->size || !same_ignoring_case(sha512_hex(d->digest), part.sha512)) co_return fail(mismatch);
  co_return Result<>{};
}

// One check: the state object to set, or the failure text.
asio::awaitable<Result<json::value>> check_updates(std::shared_ptr<UpdatesState> updates, bool manual) {
  const std::string feed_address = updates->feed;
  if (feed_address.empty()) co_return fail("This Corvella has no update address.");
  const bool https = feed_address.starts_with("https://");
  // Plain http is accepted for the loopback address alone. The colon or slash after it matters:
  // without it, a longer host name that merely begins with the same characters would match.
  if (!https && !feed_address.starts_with("http://127.0.0.1:") && !feed_address.starts_with("http://127.0.0.1/"))
    co_return fail("The update address does not begin with https://.");
  auto getting_feed = small_get(feed_address, feed_limit, https);
  auto [answer, text, too_big] = co_await std::move(getting_feed);
  if (!answer.answered()) co_return fail(not_reached);
  // No feed at the address is a state of its own and not a failure.
  if (answer.status == 404) co_return json::object{{"state", "none"}};
  if (answer.status != 200)
    co_return fail("Corvella's website answered with error " + std::to_string(answer.status) + ". It tries again later.");
  if (too_big) co_return fail("The update's version file is too big, so nothing was downloaded.");
  if (!answer.complete()) co_return fail(not_reached);

  auto getting_signature = small_get(feed_address + ".sig", signature_limit, https);
  auto [signed_answer, signature, signature_too_big] = co_await std::move(getting_signature);
  if (!signed_answer.answered()) co_return fail(not_reached);
  // The signature is checked over the same bytes that `read_feed` gets below, so nothing is
  // fetched again in between.
  if (signed_answer.status != 200 || signature_too_big || !signed_answer.complete() ||
      !feed_signature_holds(text, signature, updates->key))
    co_return fail(not_right);

  auto read = read_feed(text);
  if (!read) co_return fail(read.error());
  Feed& feed = *read;
  json::array notes;
  for (std::size_t i = 0; i < feed.notes.size() && i < kept_notes; ++i)
    notes.emplace_back(first_chars(feed.notes[i], note_chars));
  json::object ready{{"state", "ready"}, {"version", feed.version}, {"notes", std::move(notes)}};
  std::string installed;
  {
    std::lock_guard hold(updates->text_lock);
    installed = updates->text;
  }
  // The running version stays the old one until a restart. Running 1.2.0 with 1.3.0 already
  // installed, a feed that still says 1.3.0 is answered here instead of being downloaded again.
  if (!feed.version.empty() && feed.version == installed) co_return ready;
  auto offered = parse_version(feed.version);
  auto running = parse_version(config::version);
  // An offer that is equal or older counts as newest, and so does a version text that is not three
  // numbers.
  if (!offered || !running || *offered <= *running) co_return json::object{{"state", "newest"}};
  if (!feed.for_linux) co_return json::object{{"state", "newest"}};
  const FeedPart part = *feed.for_linux;
  auto address = check_part(feed_address, part);
  if (!address) co_return fail(address.error());
  // A changed file time before this run has installed anything means that something else replaced
  // the program, so it is left alone. After an install of our own the time differs anyway, hence
  // the condition.
  if (installed.empty()) {
    auto now = updates->program ? exe_modified_time(*updates->program) : std::nullopt;
    if (now != updates->started_modified) co_return json::object{{"state", "placed"}};
  }
  if (!updates->program) co_return fail("The program file could not be found.");
  const fs::path program = *updates->program;
  const fs::path folder = updates->store->folder / "updates";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) co_return fail(ec.message());
  set_update_state(*updates, json::object{{"state", "getting"}, {"version", feed.version}});

  const fs::path part_path = folder / "download.part";
  auto downloading = download(*address, part, part_path, https);
  auto downloaded = co_await std::move(downloading);
  if (!downloaded) {
    remove_any(part_path);
    co_return fail(downloaded.error());
  }
  // The setting is read again because it may have been switched off during the download; a check
  // asked for by hand goes on regardless.
  if (!manual && !auto_is_on(*updates->store)) {
    remove_any(part_path);
    co_return json::object{{"state", "idle"}};
  }
  // The strong pointer keeps the application and its runtime alive until the install has ended.
  auto app = updates->app.lock();
  if (!app) {
    remove_any(part_path);
    co_return fail("Corvella is closing.");
  }
  // Copying and flushing block, so they run through `run_blocking`. The lambda refers to locals of
  // this coroutine, which stay in place while it waits.
  auto installing = app->runtime.run_blocking([&] { return install_update(part_path, program, folder); });
  auto installed_now = co_await std::move(installing);
  // `install_update` copies the download, so the part file is of no more use whether it worked or
  // not.
  remove_any(part_path);
  if (!installed_now) co_return fail(installed_now.error());
  {
    std::lock_guard hold(updates->text_lock);
    updates->text = feed.version;
  }
  co_return ready;
}

}  // namespace

asio::awaitable<json::value> look_for_update(std::shared_ptr<UpdatesState> updates, bool manual) {
  // `exchange` returns the earlier value, so true means that another check holds the gate.
  if (updates->checking.exchange(true)) co_return update_state_record(*updates);
  // The destructor opens the gate on every way out, an exception included; otherwise no later
  // check could start.
  struct Release {
    std::atomic<bool>& gate;
    ~Release() { gate.store(false); }
  } release{updates->checking};
  set_update_state(*updates, json::object{{"state", "looking"}});
  auto checking = check_updates(updates, manual);
  auto outcome = co_await std::move(checking);
  if (outcome)
    set_update_state(*updates, std::move(*outcome));
  else
    set_update_state(*updates, json::object{{"state", "failed"}, {"why", outcome.error()}});
  co_return update_state_record(*updates);
}

// Any difference in time counts, an older one too. A file changed one second ago still answers
// false, as it may not be fully written yet.
bool newer_program(const ExeTime& exe) {
  if (!exe.path) return false;
  auto now_modified = exe_modified_time(*exe.path);
  if (!now_modified || *now_modified == exe.modified) return false;
  return fs::file_time_type::clock::now() - *now_modified >= 3s;
}

namespace {

asio::awaitable<void> update_timer(std::shared_ptr<UpdatesState> updates) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(10s);
  co_await timer.async_wait(asio::use_awaitable);
  for (;;) {
    // Read anew on each pass, so a changed setting works without restarting the timer.
    if (auto_is_on(*updates->store)) {
      auto checking = look_for_update(updates, false);
      co_await std::move(checking);
    }
    // The interval starts when a pass ends, so a long check is added to it.
    timer.expires_after(4h);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

void update_timer_task(const std::shared_ptr<UpdatesState>& updates) {
  auto app = updates->app.lock();
  if (!app) return;
  // The coroutine holds its own shared pointer, so the state lives as long as the timer does.
  asio::co_spawn(app->runtime.io(), update_timer(updates), asio::detached);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task keeps the Context
asio::awaitable<Result<json::value>> updates_look(Context& ctx) {
  // A failed check still gives a successful command: the record then carries "failed" and the
  // reason.
  auto checking = look_for_update(ctx.state<UpdatesState>(), true);
  co_return co_await std::move(checking);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task keeps the Context
asio::awaitable<Result<json::value>> updates_auto(Context& ctx) {
  auto updates = ctx.state<UpdatesState>();
  const bool on = ctx.flag("on");
  auto saving = ctx.app()->runtime.run_blocking([&] {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    return change_section(*updates->store, "updates", [&](json::object& section) {
      section["auto"] = on;
      return true;
    });
  });
  auto saved = co_await std::move(saving);
  // A failed save ends the command before any check is started.
  if (!saved) co_return fail(saved.error());
  // Started after the save, because an automatic check reads the setting again before it installs.
  // It is not awaited, so the command answers without waiting for the download.
  if (on) asio::co_spawn(ctx.app()->runtime.io(), look_for_update(updates, false), asio::detached);
  co_return update_state_record(*updates);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task keeps the Context
asio::awaitable<Result<json::value>> updates_state(Context& ctx) {
  co_return update_state_record(*ctx.state<UpdatesState>());
}

Result<json::value> newer(Context& ctx) { return newer_program(*ctx.state<ExeTime>()); }

Result<json::value> restart(Context& ctx) {
  auto restarted = ctx.app()->shell.restart_app();
  if (!restarted) return fail(restarted.error());
  return json::value(nullptr);
}

}  // namespace corvella
