#pragma once
// Projects and their shared notes. The project list lives in projects.json in the data folder; the page
// tells the backend which pane belongs to which project, and every prompt of a chat in a project
// carries the project's name and notes.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace corvella::projects {

// The project paragraph of the pane's chat ("\n\nThis chat is in the project \"..."), or empty.
std::string project_notes_prompt(std::string_view pane);

// Records the paragraph a newly started session of the pane was given.
void remember_notes_sent(std::string_view pane, std::string_view paragraph);

// The message, with a notice added when the pane's project paragraph changed since it was recorded.
std::string changed_notes_prompt(std::string_view pane, std::string message);

// The same against what one session was told: `told` is the project paragraph that session has, and
// becomes the paragraph now when the notice goes out. The caller keeps one session's turns apart.
std::string changed_notes_prompt(std::string& told, std::string_view pane, std::string message);

// The one lock around every read-change-write of projects.json, so that two writers never lose each
// other's change. Never taken while a pane or job link lock is held.
std::mutex& projects_lock();

// The "list" of projects.json: empty when the file does not exist, or holds no list. A file that is
// there but cannot be read or parsed is a failure, never an empty list that a later save would write
// over it. The caller holds projects_lock.
Result<json::array> read_projects();

// Writes `list` as the "list" of projects.json, keeping the file's other members, through the safe
// write; a file that is there but cannot be read or parsed is left as it is. The caller holds
// projects_lock.
Result<> save_projects(const json::array& list);

// Links a pane (or a team job) to a project id; nothing or an empty id removes the link.
void set_pane_project(std::string_view pane, std::optional<std::string_view> project);
void set_job_project(std::string_view job, std::optional<std::string_view> project);

// The pane's project record, as projects.json holds it now: the pane's own link, or for a team pane
// ("team:<job>:...") its job's. Nothing when there is no link, no such project or no readable file.
std::optional<json::object> project_of_pane(std::string_view pane);

// Stable: pinned projects first, then the oldest "at" first ("at" that is not a signed 64-bit whole
// number counts as 0).
void sort_by_pinned_then_at(json::array& list);

// {"list": the projects sorted, "words": the notes' word limit}; an unreadable file lists none.
json::object list_projects();

// Creates the project of `change`'s "id" or changes the keys `change` has, and answers the project
// as saved. A refusal writes nothing, not even the call's good keys.
Result<json::object> save_project(const json::value& change);

// Removes the project from the file and, once that is saved, every pane's link to it.
Result<> delete_project(std::string_view id);

}  // namespace corvella::projects
