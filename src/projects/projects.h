#pragma once
// Projects and their shared notes. Projects are not built yet: no chat is in a project, so no prompt
// gets a project paragraph and no notes change.
#include <string>
#include <string_view>

namespace corvella::projects {

// The project paragraph of the pane's chat ("\n\nThis chat is in the project \"..."), or empty.
std::string project_notes_prompt(std::string_view pane);

// Records the paragraph a newly started session of the pane was given.
void remember_notes_sent(std::string_view pane, std::string_view paragraph);

// The message, with a notice added when the pane's project paragraph changed since it was recorded.
std::string changed_notes_prompt(std::string_view pane, std::string message);

}  // namespace corvella::projects
