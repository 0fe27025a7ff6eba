/*
 * Takes a note suggested by a model from its raw text to the project's stored notes. The note is
 * cleaned and shown on a card, and the coroutine waits there for the user's answer. After a yes,
 * the write runs on the blocking pool and checks everything again under the projects lock, since
 * the project list may have changed during the wait. Its outcome decides both the card's final
 * state and the text that goes back to the model.
 */
#include "tools/notes.h"

#include <mutex>
#include <optional>

#include "projects/projects.h"
#include "tools/approval.h"
#include "tools/pool.h"
#include "util/text.h"

namespace corvella::tools {

namespace {

constexpr std::size_t longest_note = 300;
constexpr std::size_t most_note_words = 1000;

constexpr const char* refused_text = "The user did not allow this note. Nothing was saved. Do not suggest it again.";
constexpr const char* stopped_text = "The user stopped this answer. Nothing was written.";
constexpr const char* saved_text = "Saved to the project notes.";
constexpr const char* already_text = "That note was already there.";

// Either signal counts: the one of the whole turn, or the one of this call, which may be null.
bool is_stopped(const hub::RunningTurn& turn, const StopRef& stop) {
  return turn.stop->signalled() || (stop && stop->signalled());
}

// How the write under the projects lock ended.
struct NoteWrite {
  // Failure is the default, so an outcome that nobody set can't pass for a saved note.
  enum class How { saved, already, stopped, failed };
  How how = How::failed;
  std::string text;  // the failure's
};

NoteWrite write_note(std::string_view text, const std::string& project_id, const hub::TurnRef& turn,
                     const StopRef& stop) {
  using How = NoteWrite::How;
  // Held from the reading to the saving, so that another writer taking this lock can't slip a
  // change in between and have it overwritten.
  std::lock_guard hold(projects::projects_lock());
  // Checked once the lock is held, because a stop may have come while this waited for the pool or
  // the lock.
  if (is_stopped(*turn, stop)) return {How::stopped, {}};
  auto cleaned = clean_note(text);
  if (!cleaned) return {How::failed, cleaned.error()};
  auto list = projects::read_projects();
  if (!list) return {How::failed, list.error()};
  // Points into the list itself, so the edit below is part of what gets saved.
  json::object* project = nullptr;
  for (auto& entry : *list)
    if (entry.is_object() && text_member(entry, "id") == project_id) {
      project = &entry.get_object();
      break;
    }
  if (!project) return {How::failed, "This chat is not in a project any more"};

  std::string line = "- " + *cleaned;
  const json::value* had = project->if_contains("notes");
  // Notes that are missing or not a string count as empty.
  std::string notes = had && had->is_string() ? std::string(had->get_string()) : std::string();
  // Goes through the notes line by line. The "<=" also visits the empty piece after a final line
  // feed, and the loop ends because start then moves past the size.
  for (std::size_t start = 0; start <= notes.size();) {
    std::size_t end = std::min(notes.find('\n', start), notes.size());
    // A duplicate must match the whole trimmed line, letter case included: "- Use tabs" does not
    // match "- use tabs".
    if (trim_white_space(std::string_view(notes).substr(start, end - start)) == line) return {How::already, {}};
    start = end + 1;
  }
  // Old and new words are counted together; a total of exactly 1000 still fits.
  if (count_words(notes) + count_words(line) > most_note_words)
    return {How::failed, "The notes are full (" + std::to_string(most_note_words) + " words). Tell the user to shorten them."};
  if (!notes.empty()) notes += '\n';
  notes += line;
  (*project)["notes"] = notes;
  if (auto saved = projects::save_projects(*list); !saved) return {How::failed, saved.error()};
  return {How::saved, {}};
}

}  // namespace

// As an example, "  - * Buy   milk " folds to "- * Buy milk " and ends as "Buy milk". Marks inside
// the text stay, since bullets are stripped from the front only.
Result<std::string> clean_note(std::string_view text) {
  std::string folded;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    char32_t c = next_char(text, i);
    if (is_white_space(c)) {
      // A space is added only after other text, so leading white space vanishes and a run becomes
      // one space.
      if (!folded.empty() && folded.back() != ' ') folded += ' ';
    } else {
      folded.append(text.substr(at, i - at));
    }
  }
  std::string_view rest = folded;
  for (;;) {
    if (rest.starts_with(' ') || rest.starts_with('*') || rest.starts_with('-')) rest.remove_prefix(1);
    else if (rest.starts_with("\u2022")) rest.remove_prefix(std::string_view("\u2022").size());
    else break;
  }
  rest = trim_white_space(rest);
  if (rest.empty()) return fail("The note is empty");
  std::size_t chars = 0;
  // Counts decoded characters rather than bytes, so accented letters don't use up the limit
  // faster. Exactly 300 still passes.
  for (std::size_t i = 0; i < rest.size(); ++chars) next_char(rest, i);
  if (chars > longest_note) return fail("Keep a note under " + std::to_string(longest_note) + " letters");
  return std::string(rest);
}

asio::awaitable<ToolResult> suggest_note(json::value arguments, hub::ToolStateRef tools, hub::DoorRef door,
                                         hub::TurnRef turn, StopRef stop) {
  auto finding = on_blocking_pool<std::optional<json::object>>(
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      *tools, [pane = door->pane] { return projects::project_of_pane(pane); }, std::nullopt);
  auto project = co_await std::move(finding);
  if (!project) co_return tool_error_text("This chat is not in a project");
  std::string text(json_str_arg(arguments, "text").value_or(""));
  // Cleaned before the card is made, so the user is never asked about a note that is empty or too
  // long.
  auto cleaned = clean_note(text);
  if (!cleaned) co_return tool_error_text(cleaned.error());

  const json::value* id = project->if_contains("id");
  // The id is kept for the write, which looks the project up afresh instead of relying on this
  // earlier copy.
  std::string project_id = id && id->is_string() ? std::string(id->get_string()) : std::string();
  const json::value* name = project->if_contains("name");
  std::string shown = name && name->is_string() && !name->get_string().empty() ? std::string(name->get_string())
                                                                              : std::string("this project");
  json::object card{{"id", "note-" + new_card_id()},
                    {"file", "Add to the notes of " + shown},
                    {"act", "note"},
                    {"state", "waiting"},
                    {"manual", true}};
  json::array rows{json::array{"+", *cleaned}};
  auto waiting = wait_for_answer(card, rows, std::nullopt, turn, tools, stop);
  bool yes = co_await std::move(waiting);
  const json::object no_rows{{"diff", nullptr}};
  if (!yes) {
    send_card_state(card, turn->news, "refused", no_rows);
    co_return ToolResult{false, refused_text};
  }

  // The lambda holds its own copies of the text, the id and both references, as it runs on another
  // thread.
  auto writing = on_blocking_pool<NoteWrite>(
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      *tools, [text, project_id, turn, stop] { return write_note(text, project_id, turn, stop); },
      NoteWrite{NoteWrite::How::failed, "The note could not be saved"});
  NoteWrite written = co_await std::move(writing);
  switch (written.how) {
    case NoteWrite::How::stopped:
      send_card_state(card, turn->news, "refused", no_rows);
      co_return ToolResult{false, stopped_text};
    case NoteWrite::How::already:
      send_card_state(card, turn->news, "done", no_rows);
      co_return ToolResult{false, already_text};
    case NoteWrite::How::saved:
      send_card_state(card, turn->news, "done", no_rows);
      co_return ToolResult{false, saved_text};
    case NoteWrite::How::failed:
      break;
  }
  // The card gets its copy of the reason before the next line moves the text away.
  send_card_state(card, turn->news, "failed", json::object{{"why", written.text}});
  co_return tool_error_text(std::move(written.text));
}

}  // namespace corvella::tools
