#pragma once
// Handing a copy's work back: everything in the copy is committed on its branch, and the branch is merged
// into the branch of the user's own folder. The merge is tried first without touching that folder, and
// it is not made while that folder has uncommitted changes in files that the merge would write. Nothing
// is pushed.
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/commands.h"

namespace corvella::projects {

// "Corvella: " and the chat's title with its white space made single, cut to 60 characters.
std::string hand_off_message(std::string_view title);

// The names of a NUL-separated git listing (`-z`), as git gave them: a name may hold a quote, a
// backslash or a line break, which the line-based listings would quote.
std::vector<std::string> nul_names(std::string_view listing);

// The body, callable on its own on a thread that may block. Answers {done, nothing, into, files},
// {conflict, into}, {busy, into}, {done, files, into} or {conflict, into, left}.
Result<json::value> copy_hand_off(App& app, std::string_view path, std::string_view title);

// The command "copy_hand_off" {path, title}.
asio::awaitable<Result<json::value>> copy_hand_off_command(Context& ctx);

}  // namespace corvella::projects
