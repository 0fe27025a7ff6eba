#pragma once
// The one way the work-copy code starts git: the git on PATH, in a given folder, with standard input
// from /dev/null, no prompt and no editor, and none of the repository variables of our own environment,
// so that a Corvella started from a git hook never works on the hook's repository. Each run blocks its
// thread until git has ended (git_within up to a time limit): call these on the pool for blocking work.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "projects/copy.h"
#include "util/process.h"
#include "util/result.h"
#include "util/text.h"

namespace corvella::projects {

inline constexpr const char* no_git_text = "Git is not installed on this computer, so a copy cannot be made";

struct GitOutput {
  std::string out;  // UTF-8 (invalid bytes as U+FFFD), white space at the end removed
  std::string err;  // the same, trimmed at both ends
  int code = 0;     // -1 when a signal ended git
  bool success = false;
};

// This program's environment for a run of that git: no repository variables, no prompt, no editor.
Environment git_environment(const std::filesystem::path& program);

// How a timed run ended: git could not be started, it ended by itself, or it ran past its limit and
// was stopped.
enum class GitEnd : std::uint8_t { not_started, finished, timed_out };
struct TimedGit {
  GitEnd end = GitEnd::not_started;
  std::string out, err;  // as git wrote them, UTF-8 with invalid bytes as U+FFFD
  int code = -1;         // -1 when a signal ended git
};

// git -C <folder> -c core.quotepath=off <args...> with `extra` added to the environment. Past `limit`
// git is asked to stop and, a few seconds later, killed with its whole group.
TimedGit git_within(const std::filesystem::path& folder, const std::vector<std::string>& args,
                    std::chrono::milliseconds limit, const Environment& extra = {});

// git -C <folder> -c core.quotepath=off <args...>, each its own argument.
Result<GitOutput> git_for_copies(const std::filesystem::path& folder, const std::vector<std::string>& args);

// Standard output on success, else "Git: " and git's last telling line of standard error.
Result<std::string> git_checked(const std::filesystem::path& folder, const std::vector<std::string>& args);

// The telling line of a failed run's standard error: the last one that is not blank and does not begin
// with "warning:" or "hint:", without leading "fatal: " and then "error: "; "it did not work" when none.
std::string git_error_line(std::string_view err);

// Every path with an uncommitted change (untracked files one by one, a rename once), in git's order.
Result<std::vector<std::string>> changed_files(const std::filesystem::path& folder);
// What git ignores in the folder, which no commit keeps and a removed worktree takes with it: each
// ignored file, or a folder ("build/") when git ignores it whole, in git's order.
Result<std::vector<std::string>> ignored_files(const std::filesystem::path& folder);
// The paths of `git status --porcelain -z` output.
std::vector<std::string> porcelain_paths(std::string_view listing);

// How many commits the copy's branch has that the repository's HEAD lacks; 0 when git fails.
std::uint64_t ahead_count(const Copy& copy);
// An unsigned decimal count ("+" allowed); 0 for anything else or a value too large.
std::uint64_t read_count(std::string_view text);

// Whether the copy's branch is contained in the repository's HEAD; no when git fails.
bool branch_merged(const Copy& copy);

// The folder's branch, or the sentence that asks the user to check one out.
Result<std::string> current_branch(const std::filesystem::path& folder);

struct RepoPlace {
  std::filesystem::path top;  // canonical
  std::string prefix;         // the folder below the top, with a trailing "/"; empty for the top itself
};
// Nothing when the folder is not in a git work tree (or git does not run).
std::optional<RepoPlace> repo_place(const std::filesystem::path& folder);

// The real path (every link resolved), or "{} is not there any more".
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// The lines of a text, each trimmed, blank ones left out.
std::vector<std::string> output_lines(std::string_view text);

// Who the commits made in a repository are by: the user when its git has the user's name and e-mail
// (no arguments), else Corvella (the "-c" arguments that say so). Git is asked on first use only, so
// that a commit and a merge in one repository, or in a worktree of it, ask once.
class CommitIdentity {
 public:
  explicit CommitIdentity(std::filesystem::path folder) : folder_(std::move(folder)) {}
  const std::vector<std::string>& args();

 private:
  std::filesystem::path folder_;
  std::optional<std::vector<std::string>> args_;
};

// Stages everything and commits it in the user's name, or as Corvella when the user has no identity;
// false when there was nothing to commit.
Result<bool> commit_as_app(const std::filesystem::path& folder, std::string_view message);
Result<bool> commit_as_app(const std::filesystem::path& folder, std::string_view message, CommitIdentity& identity);

}  // namespace corvella::projects
