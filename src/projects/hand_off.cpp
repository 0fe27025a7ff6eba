#include "projects/hand_off.h"

#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "projects/copies.h"
#include "projects/git_runner.h"
#include "util/text.h"

namespace corvella::projects {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t title_limit = 60;
constexpr const char* no_title_text = "changes from a chat";
constexpr const char* copy_gone_text = "The copy is not there any more";
constexpr const char* merging_text =
    "Your own folder is in the middle of a merge. Finish or stop that merge first, then hand off again.";

json::array names_json(const std::vector<std::string>& names) {
  json::array out;
  out.reserve(names.size());
  for (const auto& name : names) out.emplace_back(name);
  return out;
}

// The last line of a text, without its line end; empty for an empty text.
std::string_view last_line(std::string_view text) {
  while (text.ends_with('\n') || text.ends_with('\r')) text.remove_suffix(1);
  std::size_t nl = text.rfind('\n');
  std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::string hand_off_message(std::string_view title) {
  std::string cleaned = first_chars_text(fold_white_space(title), title_limit);
  return "Corvella: " + (cleaned.empty() ? std::string(no_title_text) : cleaned);
}

std::vector<std::string> nul_names(std::string_view listing) {
  std::vector<std::string> out;
  while (!listing.empty()) {
    std::size_t nul = listing.find('\0');
    std::string_view name = listing.substr(0, nul);
    listing = nul == std::string_view::npos ? std::string_view() : listing.substr(nul + 1);
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

Result<json::value> copy_hand_off(App& app, std::string_view path, std::string_view title) {
  const std::string message = hand_off_message(title);
  auto copy = find_copy(*app.store, path);
  if (!copy) return fail(copy.error());
  std::error_code ec;
  if (!fs::is_directory(copy->root, ec)) return fail(copy_gone_text);
  const fs::path repo = copy->repo;

  auto merging = git_for_copies(repo, {"rev-parse", "-q", "--verify", "MERGE_HEAD"});
  if (!merging) return fail(merging.error());
  if (merging->success) return fail(merging_text);
  auto into = current_branch(repo);
  if (!into) return fail(into.error());

  // The copy's work is on its branch from here on, whatever the merge then does. The copy is a worktree
  // of the repository and reads the same settings, so the identity found for its commit serves the merge.
  CommitIdentity identity(copy->root);
  if (auto made = commit_as_app(copy->root, message, identity); !made) return fail(made.error());
  if (branch_merged(*copy))
    return json::object{{"done", true}, {"nothing", true}, {"into", *into}, {"files", json::array{}}};

  // The trial merges in git's object store only. Exit 1 is a conflict; any other failure (a git without
  // --write-tree says 129) leaves the question to the real merge.
  auto trial = git_for_copies(repo, {"merge-tree", "--write-tree", "--name-only", "--no-messages", "-z",
                                     "--end-of-options", "HEAD", copy->branch});
  if (!trial) return fail(trial.error());
  if (trial->code == 1) {
    auto names = nul_names(trial->out);
    if (!names.empty()) names.erase(names.begin());  // the tree git wrote
    return json::object{{"conflict", names_json(names)}, {"into", *into}};
  }

  auto listed = git_checked(repo, {"diff", "--name-only", "-z", "HEAD..." + copy->branch, "--"});
  if (!listed) return fail(listed.error());
  const std::vector<std::string> files = nul_names(*listed);
  auto main_changes = changed_files(repo);
  if (!main_changes) return fail(main_changes.error());
  // A main folder may hold many untracked files (every one is listed), so they are looked up, not walked.
  const std::unordered_set<std::string_view> uncommitted(main_changes->begin(), main_changes->end());
  std::vector<std::string> busy;
  for (const auto& file : files)
    if (uncommitted.contains(file)) busy.push_back(file);
  if (!busy.empty()) return json::object{{"busy", names_json(busy)}, {"into", *into}};

  const std::string merge_message = message + " (handed off from " + copy->branch + ")";
  // A merge that is not a fast-forward makes a commit, which needs a name as the copy's commit did.
  std::vector<std::string> merge = identity.args();
  merge.insert(merge.end(), {"merge", "--no-edit", "-m", merge_message, "--end-of-options", copy->branch});
  auto merged = git_for_copies(repo, merge);
  if (!merged) return fail(merged.error());
  if (merged->success) return json::object{{"done", true}, {"files", names_json(files)}, {"into", *into}};

  auto unmerged = git_for_copies(repo, {"diff", "--name-only", "--diff-filter=U", "-z"});
  if (!unmerged) return fail(unmerged.error());
  auto conflicted = nul_names(unmerged->out);
  if (!conflicted.empty()) {
    // Git cannot always give back uncommitted work when it aborts a merge, so with any such work in the
    // folder the merge stays open for the user to finish or stop.
    bool left = !main_changes->empty();
    if (!left) (void)git_for_copies(repo, {"merge", "--abort"});
    return json::object{{"conflict", names_json(conflicted)}, {"into", *into}, {"left", left}};
  }
  std::string_view line = last_line(merged->err);
  return fail("Git: " + std::string(line.empty() ? "the merge did not work" : line));
}

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> copy_hand_off_command(Context& ctx) {
  auto app = ctx.state<App>();
  co_return co_await ctx.app()->runtime.run_blocking(
      [&] { return copy_hand_off(*app, ctx.text("path"), ctx.text("title")); });
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace corvella::projects
