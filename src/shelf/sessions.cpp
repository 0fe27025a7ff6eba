/*
 * Finds the folder where Claude's desktop app keeps its code sessions, lists the session files in
 * it and reads them into Session values. Control runs from ranking the candidate folders, through
 * three nested listings, to loading a file whole and parsing its bytes in one pass; find_session
 * does this for one id, read_sessions for entries scanned beforehand. The JSON parser drives
 * SessionReader through callbacks that fill a Session as events arrive, so that Session counts
 * only once the parse has ended without an error. Reader threads share just the input list, as
 * each file gets its own parser and each thread its own result slot.
 */
#include "shelf/sessions.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <thread>

#include "shelf/records.h"
#include "util/text.h"

namespace corvella::shelf {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view sessions_folder = "claude-code-sessions";
constexpr std::string_view config_file = "claude_desktop_config.json";

// ---- the strict session reader ----

enum class Field : std::uint8_t {
  // The position of a field is also its bit number in SessionReader::seen_, so the known fields
  // must stay within 32.
  session_id,
  cli_session_id,
  title,
  cwd,
  origin_cwd,
  latest_user_frame_at,
  last_turn_edge_at,
  last_activity_at,
  is_archived,
  is_starred,
  scheduled_task_id,
  model,
  effort,
  // Stands for an unknown key and for the state before the first key; it never gets a bit in
  // seen_, so unknown keys may repeat.
  ignore,
};

Field session_field(std::string_view key) {
  static constexpr std::pair<std::string_view, Field> fields[] = {
      {"sessionId", Field::session_id},
      {"cliSessionId", Field::cli_session_id},
      {"title", Field::title},
      {"cwd", Field::cwd},
      {"originCwd", Field::origin_cwd},
      {"latestUserFrameAt", Field::latest_user_frame_at},
      {"lastTurnEdgeAt", Field::last_turn_edge_at},
      {"lastActivityAt", Field::last_activity_at},
      {"isArchived", Field::is_archived},
      {"isStarred", Field::is_starred},
      {"scheduledTaskId", Field::scheduled_task_id},
      {"model", Field::model},
      {"effort", Field::effort},
  };
  for (const auto& [name, field] : fields)
    if (name == key) return field;
  return Field::ignore;
}

enum class Shape : std::uint8_t { text, number, flag };

// A new number or flag field needs a case here, or it is taken for text. It also needs its own
// branch in on_number or on_bool, whose last branch catches whatever the others do not name.
Shape shape_of(Field f) {
  switch (f) {
    case Field::latest_user_frame_at:
    case Field::last_turn_edge_at:
    case Field::last_activity_at:
      return Shape::number;
    case Field::is_archived:
    case Field::is_starred:
      return Shape::flag;
    default:
      return Shape::text;
  }
}

// Reads the events of one document straight into a Session. Building a JSON object first would hide a
// key given twice, which must void the file, and costs an allocation per member besides.
class SessionReader {
 public:
  // The parser requires these four limits of its handler; the largest value means that the handler
  // sets no bound of its own.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  Session session;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_object_begin(boost::system::error_code& ec) {
    // A known key may not hold an object: {"title": {}} is refused, while {"other": {"title": 1}}
    // passes, because its inner key sits at depth 2 and is not looked at. The root object gets
    // through since depth_ is still 0.
    if (depth_ == 1 && field_ != Field::ignore) return refuse(ec);
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(boost::system::error_code& ec) {
    if (depth_ == 0 || (depth_ == 1 && field_ != Field::ignore)) return refuse(ec);
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(std::string_view part, std::size_t, boost::system::error_code&) {
    if (depth_ == 1) buffer_.append(part);
    return true;
  }
  // A key may come in pieces, say "ti" through on_key_part and "tle" here, so it is looked up only
  // once it is whole. Keys below depth 1 leave field_ alone, so an unknown key's nested content
  // stays ignored to its end.
  bool on_key(std::string_view part, std::size_t, boost::system::error_code& ec) {
    if (depth_ != 1) return true;
    buffer_.append(part);
    field_ = session_field(buffer_);
    // The same buffer gathers the value next, so it must be empty before the value's first part
    // arrives.
    buffer_.clear();
    if (field_ == Field::ignore) return true;
    // For title, at position 2, the bit is 4. It is set before the value is seen, so a null uses
    // up the key too: a null title followed by a second title voids the file.
    const std::uint32_t bit = 1U << static_cast<unsigned>(field_);
    if ((seen_ & bit) != 0) return refuse(ec);
    seen_ |= bit;
    return true;
  }

  bool on_string_part(std::string_view part, std::size_t, boost::system::error_code&) {
    if (depth_ == 1 && field_ != Field::ignore) buffer_.append(part);
    return true;
  }
  bool on_string(std::string_view part, std::size_t, boost::system::error_code& ec) {
    if (depth_ == 0) return refuse(ec);
    if (depth_ > 1 || field_ == Field::ignore) return true;
    // A string for a time or a flag, such as "isArchived": "true", voids the file instead of being
    // converted.
    if (shape_of(field_) != Shape::text) return refuse(ec);
    buffer_.append(part);
    if (field_ == Field::session_id)
      session.session_id = std::move(buffer_);
    else
      text_field() = std::move(buffer_);
    // A moved-from string has an unspecified content, so it is cleared before the next key is
    // gathered in it.
    buffer_.clear();
    return true;
  }

  // The digits can be dropped, since the parser hands over the finished value in one of the three
  // calls below.
  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
  // Integers and fractions end in the same double fields. Whole numbers stay exact up to 2^53, far
  // above a present-day time in milliseconds of about 1.7 * 10^12.
  bool on_int64(std::int64_t v, std::string_view, boost::system::error_code& ec) {
    return on_number(static_cast<double>(v), ec);
  }
  bool on_uint64(std::uint64_t v, std::string_view, boost::system::error_code& ec) {
    return on_number(static_cast<double>(v), ec);
  }
  bool on_double(double v, std::string_view, boost::system::error_code& ec) { return on_number(v, ec); }

  bool on_bool(bool v, boost::system::error_code& ec) {
    if (depth_ == 0) return refuse(ec);
    if (depth_ > 1 || field_ == Field::ignore) return true;
    if (shape_of(field_) != Shape::flag) return refuse(ec);
    (field_ == Field::is_archived ? session.is_archived : session.is_starred) = v;
    return true;
  }
  // Null is as good as a missing key, whatever the field.
  bool on_null(boost::system::error_code& ec) { return depth_ == 0 ? refuse(ec) : true; }

  // Comments are off in the default parse options that read_session_text passes, but the parser
  // still needs these two members to compile.
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

 private:
  // The parser stops when a callback returns false, and the caller learns of it through the error
  // code, so both must be given. Which error it is does not matter: read_session_text only tests
  // whether one is set.
  static bool refuse(boost::system::error_code& ec) {
    ec = boost::json::error::syntax;
    return false;
  }
  bool on_number(double v, boost::system::error_code& ec) {
    if (depth_ == 0) return refuse(ec);
    if (depth_ > 1 || field_ == Field::ignore) return true;
    if (shape_of(field_) != Shape::number) return refuse(ec);
    (field_ == Field::latest_user_frame_at ? session.latest_user_frame_at
     : field_ == Field::last_turn_edge_at  ? session.last_turn_edge_at
                                           : session.last_activity_at) = v;
    return true;
  }
  // Called only for a known text field other than session_id, which is no optional and is stored
  // by on_string itself. The default branch therefore means effort; a new text field without a
  // case would overwrite it.
  std::optional<std::string>& text_field() {
    switch (field_) {
      case Field::cli_session_id: return session.cli_session_id;
      case Field::title: return session.title;
      case Field::cwd: return session.cwd;
      case Field::origin_cwd: return session.origin_cwd;
      case Field::scheduled_task_id: return session.scheduled_task_id;
      case Field::model: return session.model;
      default: return session.effort;
    }
  }

  // The number of open objects and arrays: 0 outside the root, 1 directly inside the root object,
  // where the known keys count.
  std::size_t depth_ = 0;
  // The depth 1 key whose value is being read. Known fields refuse objects and arrays, so below
  // depth 1 this is Field::ignore.
  Field field_ = Field::ignore;
  std::uint32_t seen_ = 0;
  std::string buffer_;
};

std::string name_text(const fs::path& p) { return lossy_utf8(p.filename().native()); }

// A folder named by a variable when it holds a full path, else `fallback` under a full-path HOME.
std::optional<fs::path> home_folder(const char* variable, const fs::path& fallback) {
  // An empty variable is no absolute path either, so it falls back to HOME just as an unset one
  // does.
  if (const char* v = std::getenv(variable); v && fs::path(v).is_absolute()) return fs::path(v);
  if (const char* home = std::getenv("HOME"); home && fs::path(home).is_absolute()) return fs::path(home) / fallback;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_app_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  // The check is made on the open descriptor, so it holds for the very file that is read, even if
  // the path is given to another file meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    bool ok = true;
    for (;;) {
      // The buffer is also full after an unchanged file was read to its end. With 100 bytes it
      // grows to 4196, the next read returns 0, and the resize below cuts it back to 100. Without
      // the growth, a read of length 0 would return 0 and pass for the end of the file.
      if (got == bytes.size()) bytes.resize(bytes.size() + 4096);  // the file grew since fstat
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0) {
        // A signal broke the read off before any byte came; it is tried again with nothing lost.
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (ok) {
      bytes.resize(got);
      out = std::move(bytes);
    }
  }
  ::close(fd);
  return out;
}

// The checks come before the cast because casting NaN or an out-of-range double to an integer is
// undefined. For example, -1.9 gives -1 and 1e19 gives the largest 64-bit value; infinities end at
// the limits as well.
std::int64_t whole_ms(std::optional<double> ms) {
  if (!ms || std::isnan(*ms)) return 0;
  // 2^63 is exact as a double; anything at or above it, or below -2^63, is held at the limit.
  constexpr double top = 9223372036854775808.0;
  if (*ms >= top) return std::numeric_limits<std::int64_t>::max();
  if (*ms < -top) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(*ms));
}

std::vector<fs::path> list_folder(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // An error in the middle of a listing ends it, and the entries found so far are still
    // returned.
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

std::vector<fs::path> desktop_data_candidates() {
  std::vector<fs::path> out;
  if (auto data = home_folder("XDG_DATA_HOME", fs::path(".local") / "share"))
    out = list_folder(*data / "Claude-Data");
  // Added last, so this place wins a tie in find_desktop_data_folder. Whether it exists is not
  // checked here; the search there drops it if it has no sessions folder.
  if (auto config = home_folder("XDG_CONFIG_HOME", ".config")) out.push_back(*config / "Claude");
  return out;
}

// Keeps the best candidate so far and replaces it unless the new one ranks lower. With config
// times 10, none and 10, the first is taken, the second loses for want of a time, and the third
// replaces the first because 10 is not below 10.
Result<fs::path> find_desktop_data_folder() {
  std::optional<fs::path> best;
  std::optional<fs::file_time_type> best_time;
  for (const auto& candidate : desktop_data_candidates()) {
    std::error_code ec;
    if (!fs::is_directory(candidate / sessions_folder, ec)) continue;
    std::optional<fs::file_time_type> time;
    // On failure the call returns a placeholder time, so the value is taken only when no error is
    // set; otherwise the candidate counts as one without the config file.
    if (auto t = fs::last_write_time(candidate / config_file, ec); !ec) time = t;
    // A later candidate of equal rank wins, so compare with "not below".
    const bool not_below = !best || (time && (!best_time || *time >= *best_time)) || (!time && !best_time);
    if (not_below) {
      best = candidate;
      best_time = time;
    }
  }
  if (!best) return fail(no_claude_chats_text);
  return *best;
}

bool is_session_file_name(std::string_view name) {
  return name.starts_with("local_") && name.ends_with(".json");
}

std::vector<SessionFileEntry> scan_session_files(const fs::path& data_folder) {
  std::vector<SessionFileEntry> out;
  // Stray files at the account or organisation level need no check, since list_folder gives
  // nothing for them. No session file is opened here; only names are compared.
  for (const auto& account : list_folder(data_folder / sessions_folder)) {
    const std::string account_name = name_text(account);
    for (const auto& org : list_folder(account)) {
      std::string scope = account_name + "/" + name_text(org);
      for (const auto& file : list_folder(org))
        if (is_session_file_name(name_text(file))) out.push_back({scope, file});
    }
  }
  return out;
}

std::optional<Session> read_session_text(std::string_view bytes) {
  // The default options keep to standard JSON, so comments and trailing commas are errors.
  boost::json::basic_parser<SessionReader> parser(boost::json::parse_options{});
  boost::system::error_code ec;
  // The false says that no more input follows, so a document cut short, or an empty one, is an
  // error. Text left over after the root object shows as fewer bytes used than given.
  const std::size_t used = parser.write_some(false, bytes.data(), bytes.size(), ec);
  if (ec || used != bytes.size()) return std::nullopt;
  return std::move(parser.handler().session);
}

std::optional<Session> read_session_file(const fs::path& path) {
  auto bytes = read_app_file(path);
  if (!bytes) return std::nullopt;
  return read_session_text(*bytes);
}

// A quarter of the files, rounded up: 10 files give runs of 3, so read_sessions makes four runs of
// 3, 3, 3 and 1; 5 files give three runs of 2, 2 and 1. The minimum of 1 keeps the result usable
// as a divisor when there are no files.
std::size_t session_run_size(std::size_t files) { return std::max<std::size_t>(1, (files + 3) / 4); }

std::vector<ScopedSession> read_sessions(const std::vector<SessionFileEntry>& entries) {
  if (entries.empty()) return {};
  const std::size_t run = session_run_size(entries.size());
  const std::size_t runs = (entries.size() + run - 1) / run;
  // Sized in full before any thread starts and declared outside the block below: the threads hold
  // references to its elements, which must neither move nor go away before the threads are joined.
  std::vector<std::vector<ScopedSession>> read(runs);
  {
    std::vector<std::jthread> threads;
    threads.reserve(runs);
    for (std::size_t r = 0; r < runs; ++r) {
      const std::size_t first = r * run;
      const std::size_t last = std::min(entries.size(), first + run);
      // Each thread writes only its own slot; a thread that fails leaves it empty.
      threads.emplace_back([&entries, &slot = read[r], first, last] {
        // An exception that left the thread function would end the whole program. Catching it
        // costs this run all its sessions, including those already read, while the other runs are
        // kept.
        try {
          for (std::size_t i = first; i < last; ++i)
            if (auto s = read_session_file(entries[i].path)) slot.push_back({entries[i].scope, std::move(*s)});
        } catch (const std::exception&) {
          slot.clear();
        }
      });
    }
  }  // every thread has ended here, also when starting one threw
  std::vector<ScopedSession> out;
  // Joining the slots by run number restores the input order, whichever thread finished first.
  for (auto& slot : read) std::move(slot.begin(), slot.end(), std::back_inserter(out));
  return out;
}

Result<FoundSession> find_session(std::string_view id) {
  auto folder = find_desktop_data_folder();
  if (!folder) return fail(folder.error());
  // The id must carry the "local_" prefix itself, because the scan yields no other names. It is
  // compared with whole file names and never made into a path, so an id with a slash in it matches
  // nothing.
  const std::string wanted = std::string(id) + ".json";
  for (const auto& entry : scan_session_files(*folder)) {
    if (entry.path.filename().native() != wanted) continue;
    auto session = read_session_file(entry.path);
    if (!session) break;  // a later file of the same name is not tried
    return FoundSession{std::move(*session), entry.path};
  }
  return fail(chat_gone_text);
}

std::string folder_text(std::string_view text) {
  constexpr std::string_view scheme = "file://";
  if (!text.starts_with(scheme)) return std::string(text);
  while (text.starts_with(scheme)) text.remove_prefix(scheme.size());
  // An address whose escapes do not decode is kept as its path text undecoded.
  auto decoded = boost::urls::make_pct_string_view(text);
  if (!decoded) return std::string(text);
  return std::string(decoded->decode());
}

}  // namespace corvella::shelf
