#include "projects/projects.h"

namespace corvella::projects {

std::string project_notes_prompt(std::string_view) { return {}; }

void remember_notes_sent(std::string_view, std::string_view) {}

std::string changed_notes_prompt(std::string_view, std::string message) { return message; }

}  // namespace corvella::projects
