#pragma once
// A task's check: one of the job folder's allowed commands, run in the task's copy once the user's
// consent is seen to cover what would run there, with its output kept to a bounded tail.
//
// The consent is the saved fingerprint of the run line and of every file the line names. It holds in
// the copy itself, or it holds in the job's folder and every named file reads the same in the copy
// (carriage returns aside, so a checkout with other line endings still counts). A file the line does not
// name is not compared: a worker that edits a script called by the named one is not noticed.
//
// The line runs as bash in its own session and process group, killed with this program; at the end and
// on a stop the group is ended, and so is what left it with setsid while keeping the environment it was
// started with. A daemon that both scrubs its environment and calls setsid escapes.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "rules/commands.h"
#include "util/result.h"
#include "util/stop.h"

namespace corvella::team {

namespace asio = boost::asio;

inline constexpr const char* check_not_allowed_text = "The user has not allowed this command yet";
inline constexpr const char* check_script_changed_text = "A script this check uses is not the one the user allowed";

struct CheckRun {
  int exit_code = 0;  // bash's own status: 128 plus the signal's number when a signal ended bash itself
  std::string output;  // standard output and error as lines, only the last 30,000 bytes once past 60,000
};

// Whether the command `run`, allowed with fingerprint `ok` in `folder`, may run in `copy`: nothing, or
// one of the two refusal texts.
Result<> check_consent(const std::filesystem::path& folder, const std::filesystem::path& copy,
                       std::string_view run, std::string_view ok);

// The words of the line that name a regular file in the folder or in the copy, in the line's order.
std::vector<std::string> checked_files(const std::filesystem::path& folder, const std::filesystem::path& copy,
                                       std::string_view run);

// Looks `name` up among the folder's switched-on commands, tests the consent and runs the line in the
// copy until it ends or `stop` is signalled ("Stopped").
asio::awaitable<Result<CheckRun>> run_task_check(const rules::CommandStore& commands, std::filesystem::path folder,
                                                 std::filesystem::path copy, std::string name, StopRef stop);

}  // namespace corvella::team
