/*
 * Carries out the file-changing tools: works out the new content, gets it approved, then writes it
 * with an undo record. run_writing_tool resolves the path, waits for its turn on that file and has
 * one of the prepare functions build a PreparedChange; write_with_review shows the card and asks;
 * write_checked does the locked write. In a PreparedChange a missing `before` means there was no
 * file and a missing `after` means deletion, and the later steps go by that. The bytes read while
 * preparing are compared with the file again just before writing, because the approval in between
 * can take any length of time. Reading and writing run on the blocking pool, away from the
 * coroutine.
 */
#include "tools/writing.h"

#include <cstdint>

#include "tools/approval.h"
#include "tools/diff.h"
#include "tools/pane_tools.h"
#include "tools/pool.h"
#include "tools/readers.h"
#include "tools/undo.h"
#include "util/folder.h"
#include "util/safe.h"
#include "util/time.h"

namespace corvella::tools {

namespace fs = std::filesystem;

namespace {

// Counted in bytes, not characters. It bounds the content an edit or a write may produce and also
// the re-read in write_checked.
constexpr std::size_t largest_text = 1'000'000;
constexpr const char* stopped_text = "The user stopped this answer. Nothing was written.";
constexpr const char* refused_text = "The user refused this change. Nothing was written. Do not try it another way.";
constexpr const char* stale_text =
    "The file changed while the user was deciding, so nothing was written. Read it again first.";
constexpr const char* nothing_written = "Nothing was written.";

// Two signals can stop a change: the one of the whole turn, which is always looked at, and one for
// this single call, which may be absent.
bool is_stopped(const ChangeContext& c) {
  return c.turn->stop->signalled() || (c.call_stop && c.call_stop->signalled());
}

// True when any part between slashes begins with a dot: "src/.env" and ".git/config" do, "a.b/c"
// does not. Such files are asked about even when the user has allowed the rest of the turn.
bool has_hidden_part(std::string_view label) {
  for (std::size_t start = 0; start <= label.size();) {
    std::size_t end = label.find('/', start);
    if (end == std::string_view::npos) end = label.size();
    // The length test comes first, so an empty part, as in "a//b" or after a final slash, is
    // skipped without reading past the end of the label.
    if (end > start && label[start] == '.') return true;
    start = end + 1;
  }
  return false;
}

// What the blocking part of a change ended with.
struct Written {
  // `stale` means the file no longer matches what was prepared. It carries no text because the
  // caller has a fixed one; only `failed` fills `text`.
  enum class How { done, stale, failed };
  How how = How::failed;
  std::string text;  // the failure's text
};

// Under the file lock: the stale check, the undo record, the write or the move to the trash,
// all through one descriptor of the file's folder opened beneath the chat's folder, so that what was
// checked is what is written.
Written write_checked(const PreparedChange& change, const ChangeContext& c, const json::object& card,
                      const json::array& rows) {
  using How = Written::How;
  auto failed = [](std::string text) { return Written{How::failed, std::move(text)}; };
  hub::ToolState& tools = *c.tools;
  const std::string& label = change.file.label;
  // Taken before the path is resolved and the file re-read, and held in a local until the function
  // returns, so other holders of this lock cannot change the file between check and write.
  FileLock lock = lock_file_path(change.file.path);

  // Resolved afresh from the label, since a folder on the way may have been replaced while the
  // user was deciding. The result is compared with the earlier path below.
  auto again = resolve_in_folder(c.door->work_folder, label, true);
  if (!again) return failed(again.error());
  auto root = FolderHandle::open(c.door->work_folder);
  if (!root) return failed(label + " could not be read: " + folder_error_text(root.error()));
  auto names = names_below(c.door->work_folder, change.file.path);
  if (!names) return failed(std::string(outside_folder_text));
  auto entry = root->entry(*names, false);
  auto now = read_current(entry, largest_text, label);
  if (!now) return failed(std::move(now.error()));
  // A missing file and an empty one count as different, so this also catches a file that appeared
  // since a "create" was prepared and one that vanished before an edit or a deletion.
  if (now->longer || !same_folder(again->path, change.file.path) || now->bytes != change.before)
    return Written{How::stale, {}};

  // Saved before the file is touched: if the record cannot be written, the change is given up, so
  // no change is made that could not be undone. When the write after it fails and leaves the file
  // as it was, undoing that record has nothing to do.
  auto record = make_undo_record(card, change.file.path, c.door->work_folder, now_ms(), change.before, change.after, rows);
  if (auto saved = write_undo_record(tools.undo_folder, record); !saved)
    return failed("Undo could not be prepared, so nothing was written: " + saved.error());

  // prepare_delete always fills `before`, so a deletion that passed the stale check has found the
  // file, and `entry` can be used without another test.
  if (!change.after) {
    if (!tools.recycle) return failed("It could not be moved to the Recycle Bin");
    if (auto moved = entry->trash(tools.recycle); !moved) return failed(moved.error());
    return Written{How::done, {}};
  }
  // For a new file the first lookup may have failed. It is repeated with true only here, after the
  // stale check and the undo record have gone through.
  if (!entry) entry = root->entry(*names, true);
  if (!entry) return failed("The change could not be saved: " + folder_error_text(entry.error()));
  // A new file never replaces one that another program put there since the check.
  auto road = change.before ? WriteRoad::any : WriteRoad::new_file;
  if (auto saved = entry->write(*change.after, road); !saved)
    return failed("The change could not be saved: " + saved.error().text);
  return Written{How::done, {}};
}

// How many times `piece` stands in `text`, not overlapping, from the start.
std::size_t count_of_piece(std::string_view text, std::string_view piece) {
  // The piece must not be empty, or the search would find the same place for ever; prepare_edit
  // turns an empty old_text away. "aa" stands once in "aaa", because the search goes on behind
  // each match.
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

// The size of a text of `size` bytes once `count` pieces of `old_size` bytes became `new_size` bytes
// each; the largest value when it would not fit.
std::size_t edited_size(std::size_t size, std::size_t count, std::size_t old_size, std::size_t new_size) {
  // Cannot go below zero, since `count` pieces that do not overlap take up at most `size` bytes.
  if (new_size <= old_size) return size - count * (old_size - new_size);
  const std::size_t grow = new_size - old_size;
  // Divides instead of multiplying, so the test itself cannot overflow. For example, 1,000 bytes
  // with 500 pieces growing from 1 byte to 3,001 come to 1,501,000, which the caller refuses.
  if (count > (SIZE_MAX - size) / grow) return SIZE_MAX;
  return size + count * grow;
}

// Steps through the text just as count_of_piece does, so it replaces exactly the number counted.
// Inserted text is not searched again: replacing "a" by "aa" in "aa" gives "aaaa" and ends. The
// piece must not be empty here either.
std::string replace_all(std::string_view text, std::string_view piece, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, from)) {
    out.append(text.substr(from, at - from)).append(with);
    from = at + piece.size();
  }
  return out.append(text.substr(from));
}

Result<PreparedChange> prepare_edit(const json::value& arguments, ResolvedPath file) {
  auto old_text = json_str_arg(arguments, "old_text");
  auto new_text = json_str_arg(arguments, "new_text");
  if (!old_text || old_text->empty() || !new_text) return fail("Give old_text and new_text");
  auto current = read_text_file_checked(file);
  if (!current) return fail(current.error());
  std::string old_piece(*old_text), new_piece(*new_text);
  if (current->find("\r\n") != std::string::npos) {
    // An agent may give "a\nb" for a file that holds "a\r\nb". Both pieces are converted together,
    // so the new text gets the file's line ends as well, even when old_text is a single line. If
    // the converted piece is not found, the pieces stay as given, which can still match in a file
    // with mixed line ends.
    std::string crlf = to_crlf(old_piece);
    if (current->find(crlf) != std::string::npos) {
      old_piece = std::move(crlf);
      new_piece = to_crlf(new_piece);
    }
  }
  std::size_t found = count_of_piece(*current, old_piece);
  if (found == 0) return fail("old_text is not in the file. Read the file and copy the text exactly.");
  const json::value* all = member(arguments, "replace_all");
  if (found > 1 && !(all && all->is_bool() && all->get_bool()))
    return fail("old_text is in the file " + std::to_string(found) + " times. Give a longer piece, or set replace_all.");
  // Sized before it is built: a short piece replaced everywhere by a long one would otherwise ask for
  // far more memory than there is.
  if (edited_size(current->size(), found, old_piece.size(), new_piece.size()) > largest_text)
    return fail("That would make the file bigger than 1 MB");
  std::string after = replace_all(*current, old_piece, new_piece);
  return PreparedChange{std::move(file), std::move(*current), std::move(after), "edit"};
}

Result<PreparedChange> prepare_write(const json::value& arguments, ResolvedPath file) {
  auto given = json_str_arg(arguments, "text");
  if (!given) return fail("Give the text");
  // Refuses an oversized text before the file is read. The size is tested again at the end,
  // because line ends and a byte order mark can make the text grow.
  if (given->size() > largest_text) return fail("That is over 1 MB");
  auto there = read_text_file_if_there(file);
  if (!there) return fail(there.error());
  // The outer result tells of a failed read, the inner optional of a file that does not exist. A
  // new file has no style to follow, so its text is taken exactly as given.
  if (!*there) return PreparedChange{std::move(file), std::nullopt, std::string(*given), "create"};
  auto current = std::move(*there);
  // An existing file keeps its style: CRLF line ends, byte order mark and final line break are
  // carried over. Writing "x\ny" over "a\r\nb\r\n" gives "x\r\ny\r\n". This keeps the diff to what
  // the agent meant to change.
  std::string after = current->find("\r\n") != std::string::npos ? to_crlf(*given) : std::string(*given);
  if (!current->empty()) {
    if (current->starts_with("\xEF\xBB\xBF") && !after.starts_with("\xEF\xBB\xBF")) after = prepend_bom(after);
    if (current->ends_with('\n') && !after.empty() && !after.ends_with('\n'))
      after += current->ends_with("\r\n") ? "\r\n" : "\n";
  }
  // What is written must stay readable by the agent's own reader.
  if (after.size() > largest_text) return fail("That is over 1 MB");
  return PreparedChange{std::move(file), std::move(*current), std::move(after), "edit"};
}

// Reads the file although it is going away: the content is needed for the diff, the stale check
// and the undo record. A file that cannot be read this way is therefore not deleted.
Result<PreparedChange> prepare_delete(ResolvedPath file) {
  auto current = read_text_file_checked(file);
  if (!current) return fail(current.error());
  return PreparedChange{std::move(file), std::move(*current), std::nullopt, "delete"};
}

}  // namespace

std::string to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Dropping this '\r' keeps an existing CRLF from becoming "\r\r\n": "a\r\nb\n" gives
    // "a\r\nb\r\n", and a second pass changes nothing. A '\r' without '\n' after it is kept.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // folded, then written again
    if (text[i] == '\n') out += '\r';
    out += text[i];
  }
  return out;
}

// Adds the mark without looking for one, so the caller has to check first or the text would begin
// with two.
std::string prepend_bom(std::string_view bytes) { return "\xEF\xBB\xBF" + std::string(bytes); }

// Names need to pass this test before run_writing_tool, which treats any name other than edit_file
// and write_file as a deletion.
bool is_writing_tool(std::string_view name) {
  return name == "edit_file" || name == "write_file" || name == "delete_file";
}

asio::awaitable<ToolResult> write_with_review(PreparedChange change, ChangeContext c) {
  // Ends before a card or an undo record is made. Creating an empty file still goes on, since no
  // file is not equal to empty content.
  if (change.before == change.after) co_return ToolResult{false, "No change: the file already says that."};
  ChangeDiff diff = line_diff(change.before, change.after);
  // The id made here names both the card and its undo record, because write_checked copies it from
  // this card.
  json::object card{{"id", new_card_id()}, {"file", change.file.label}, {"act", change.act},
                    {"add", diff.add}, {"del", diff.del}};
  const engines::NewsFn& news = c.turn->news;

  // Stands when nobody is asked. Its false user_saw_card makes the final card state carry the
  // diff.
  ApprovalOutcome approval{ApprovalOutcome::How::allowed, std::nullopt, false, {}};
  // Permission for the rest of the turn does not cover deletions or paths with a hidden part;
  // those go through request_approval each time.
  bool rest = c.turn->rest_allowed.load() && change.act != "delete" && !has_hidden_part(change.file.label);
  if (!rest) {
    ApprovalRequest request{change_text(diff.rows), change.act, change.file.label, true};
    auto asking = request_approval(std::move(request), card, diff.rows, c.turn, c.tools, c.call_stop);
    approval = co_await std::move(asking);
    if (approval.how == ApprovalOutcome::How::refused) co_return ToolResult{false, refused_text};
    if (approval.how == ApprovalOutcome::How::reviewer_refused)
      co_return ToolResult{false, reviewer_refusal_text(approval.why, nothing_written)};
  }
  // The stop may have come while the question was open. This is the last look at it: once
  // write_checked has started, the change runs to its end.
  if (is_stopped(c)) {
    send_card_state(card, news, "refused");
    co_return ToolResult{false, stopped_text};
  }

  // The lambda holds its own copies of the change, context, card and rows, so the work on the pool
  // does not depend on this coroutine's locals.
  auto writing = on_blocking_pool<Written>(
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      *c.tools, [change, c, card, rows = diff.rows] { return write_checked(change, c, card, rows); },
      Written{Written::How::failed, "The file tool stopped"});
  Written written = co_await std::move(writing);
  if (written.how == Written::How::stale) {
    send_card_state(card, news, "stale");
    co_return ToolResult{false, stale_text};
  }
  if (written.how == Written::How::failed) {
    send_card_state(card, news, "failed", json::object{{"why", written.text}});
    co_return ToolResult{true, std::move(written.text)};
  }
  json::object extra;
  // The user has not seen this change yet, so the card gets its rows now, along with who approved
  // it, or null when there is no one to name.
  if (!approval.user_saw_card) {
    extra["diff"] = diff.rows;
    extra["who"] = approval.who ? json::value(*approval.who) : json::value(nullptr);
  }
  send_card_state(card, news, "done", std::move(extra));
  co_return ToolResult{false, std::string("Done. ") + (change.act == "delete" ? "Deleted " : "Saved ") + change.file.label + "."};
}

asio::awaitable<ToolResult> run_writing_tool(std::string name, json::value arguments, ChangeContext c) {
  auto path = json_str_arg(arguments, "path");
  if (!path) co_return tool_error_text("Give a path");
  // Only write_file passes true, being the one tool of the three that can create a file.
  auto file = resolve_in_folder(c.door->work_folder, *path, name == "write_file");
  if (!file) co_return tool_error_text(file.error());

  // Changes to the same path from one pane queue here. The turn is held through preparing,
  // approval and writing, unlike the file lock, which is taken just for the write.
  hub::FileTurnRef turn = c.tools->file_turns.take(c.door->pane, file->path);
  auto taking = turn->acquire();
  co_await std::move(taking);
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a struct, not a coroutine
  struct Release {
    hub::FileTurnRef p;
    // Gives the turn back on every way out, exceptions included. The guard is built after the
    // wait, so it releases only a turn that was really acquired.
    ~Release() { p->release(); }
  } release{turn};
  // The wait for the turn can be long, as an earlier change may be waiting for approval, so a stop
  // is looked for before any reading starts.
  if (is_stopped(c)) co_return ToolResult{false, stopped_text};

  // The file is read only now, so a change that waited sees what the one before it left.
  auto preparing = on_blocking_pool<Result<PreparedChange>>(
      *c.tools,
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      [name, arguments, file = *file]() -> Result<PreparedChange> {
        if (name == "edit_file") return prepare_edit(arguments, file);
        if (name == "write_file") return prepare_write(arguments, file);
        return prepare_delete(file);
      },
      fail("The file tool stopped"));
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return tool_error_text(prepared.error());
  // Awaited here rather than handed off, so `release` stays alive and the next change to this file
  // starts only after this one is settled.
  auto reviewing = write_with_review(std::move(*prepared), c);
  co_return co_await std::move(reviewing);
}

}  // namespace corvella::tools
