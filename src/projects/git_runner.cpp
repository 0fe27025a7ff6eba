/*
 * Runs git as a child process and turns its exit code and output into results the project code can
 * use. The lower layer, run_to_end, gives each run an event loop of its own and returns when that
 * loop has no work left. Two callers prepare the same environment and leading arguments for it:
 * git_within takes a time limit and hands back untrimmed text, while git_for_copies has no limit
 * and trims. The queries and the commit helper build on git_for_copies, often through git_checked,
 * which turns a nonzero exit into an error text. The cached list of repository variables is the
 * state that runs share, under its own lock.
 */
#include "projects/git_runner.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <mutex>

#include <boost/asio.hpp>

#include "util/process.h"
#include "util/text.h"

namespace corvella::projects {

namespace fs = std::filesystem;

namespace {

constexpr const char* app_email = "corvella@corvella.invalid";
constexpr const char* not_on_branch_text =
    "Your own folder is not on a branch right now, so there is nothing to bring the changes into. Check out a "
    "branch first.";

// How long a timed-out git gets to clean up its lock files after it was asked to stop.
constexpr std::chrono::seconds stop_grace{5};

// The defaults describe a program that could not be started; run_to_end returns them unchanged in
// that case.
struct RawRun {
  GitEnd end = GitEnd::not_started;
  std::string out, err;
  int code = -1;
};

// One run of the program to its end, both pipes read together on a loop of its own. Past `limit` git is
// asked to stop (it then removes its lock files), and its whole group is killed if it has not ended
// after a grace period.
RawRun run_to_end(const fs::path& program, std::vector<std::string> args, Environment env,
                  std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  boost::asio::io_context io;
  ChildCommand command{program, std::move(args), std::nullopt, std::move(env)};
  command.null_input = true;
  auto started = ChildProcess::start(io, command);
  if (!started) return {};
  auto child = *started;
  RawRun run;
  // The handlers here and below hold references to locals of this function. They stay valid
  // because io.run() returns only when no handler is left to call.
  child->read_bytes([&](std::string_view bytes) { run.out.append(bytes); }, [] {});
  std::optional<int> code;
  bool timed_out = false;
  boost::asio::steady_timer timer(io);
  if (limit) {
    timer.expires_after(*limit);
    timer.async_wait([&](const boost::system::error_code& ec) {
      // An error means the exit cancelled the timer. The check of code covers an expiry that was
      // already queued when git ended, which a cancel can no longer take back.
      if (ec || code) return;
      timed_out = true;
      child->signal_tree(SIGTERM);
      // The same timer serves the grace period, so the one cancel at exit ends either wait. With a
      // limit of 10 s, the stop request comes at 10 s and the kill at 15 s.
      timer.expires_after(stop_grace);
      timer.async_wait([&](const boost::system::error_code& again) {
        if (!again && !code) child->kill_tree();
      });
    });
  }
  boost::asio::co_spawn(io, child->wait_exit(), [&](const std::exception_ptr& e, int exit) {
    code = e ? -1 : exit;
    // Without this cancel the loop would still have the timer as work, and a git that ended after
    // 1 s would hold the caller until the whole limit had passed.
    timer.cancel();
  });
  io.run();
  run.code = code.value_or(-1);
  run.err = child->error_bytes();
  // A git that was asked to stop counts as timed out even if it then ended by itself with exit
  // code 0, since its output may be incomplete.
  run.end = timed_out ? GitEnd::timed_out : GitEnd::finished;
  return run;
}

// The variables that name a repository, which git itself clears when it moves into another one. The
// list belongs to the git program, so it is asked once per program.
std::vector<std::string> repository_variables(const fs::path& program, const Environment& base) {
  static std::mutex lock;
  static fs::path asked;
  static std::vector<std::string> known;
  // Held while git is asked, so callers that arrive together wait for one answer instead of each
  // starting a run.
  std::lock_guard hold(lock);
  if (asked == program) return known;
  // These names are cleared before git is asked, so that the question itself does not run against
  // an inherited repository, and they are the whole list if git gives no answer.
  std::vector<std::string> names{"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                                 "GIT_COMMON_DIR"};
  Environment env = base;
  for (const auto& name : names) remove_env(env, name);
  if (auto run = run_to_end(program, {"rev-parse", "--local-env-vars"}, std::move(env));
      run.end == GitEnd::finished && run.code == 0)
    for (auto& line : output_lines(run.out)) names.push_back(std::move(line));
  asked = program;
  known = names;
  return names;
}

// The trimmed view points into text, so its offset plus its length is where the kept part ends:
// for " M a\n" that is 1 + 3 = 4, which leaves " M a".
std::string trimmed_end(std::string_view bytes) {
  std::string text = lossy_utf8(bytes);
  std::string_view all = text;
  std::string_view both = trim_white_space(all);
  // Only the end: leading white space belongs to the output (a status line begins with a blank).
  std::size_t end = both.empty() ? 0 : static_cast<std::size_t>(both.data() - all.data()) + both.size();
  text.resize(end);
  return text;
}

}  // namespace

Environment git_environment(const fs::path& program) {
  Environment env = child_environment();
  for (const auto& name : repository_variables(program, env)) remove_env(env, name);
  set_env(env, "GIT_TERMINAL_PROMPT", "0");
  // "true" is a command that succeeds without touching the file, so git goes on with the message
  // as it stands.
  set_env(env, "GIT_EDITOR", "true");
  return env;
}

TimedGit git_within(const fs::path& folder, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                    const Environment& extra) {
  TimedGit timed;
  auto program = find_program("git");
  if (!program) return timed;
  Environment env = git_environment(*program);
  // Set last, so a caller's value wins over the defaults of git_environment.
  for (const auto& [name, value] : extra) set_env(env, name, value);
  // Options for git as a whole must come before the subcommand. The caller's args follow directly,
  // so they may begin with further "-c" pairs, as those of CommitIdentity do.
  std::vector<std::string> argv{"-C", folder.native(), "-c", "core.quotepath=off"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = run_to_end(*program, std::move(argv), std::move(env), limit);
  timed.end = run.end;
  timed.out = lossy_utf8(run.out);
  timed.err = lossy_utf8(run.err);
  timed.code = run.code;
  return timed;
}

Result<GitOutput> git_for_copies(const fs::path& folder, const std::vector<std::string>& args) {
  auto program = find_program("git");
  if (!program) return fail(no_git_text);
  Environment env = git_environment(*program);
  std::vector<std::string> argv{"-C", folder.native(), "-c", "core.quotepath=off"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = run_to_end(*program, std::move(argv), std::move(env));
  // No limit was passed, so the one other end possible here is a git that did not start.
  if (run.end != GitEnd::finished) return fail(no_git_text);
  GitOutput output;
  output.out = trimmed_end(run.out);
  output.err = std::string(trim_white_space(lossy_utf8(run.err)));
  output.code = run.code;
  output.success = run.code == 0;
  return output;
}

// Walks the lines from the end. For "error: a\nhint: b\n" it passes over the empty piece and the
// hint, then returns "a". The prefixes go in a fixed order, so "error: fatal: x" becomes "fatal:
// x".
std::string git_error_line(std::string_view err) {
  std::string_view line = "it did not work";
  std::string_view rest = err;
  while (!rest.empty()) {
    std::size_t nl = rest.rfind('\n');
    std::string_view last = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
    if (last.ends_with('\r')) last.remove_suffix(1);
    if (trim_white_space(last).empty() || last.starts_with("warning:") || last.starts_with("hint:")) continue;
    line = last;
    break;
  }
  while (line.starts_with("fatal: ")) line.remove_prefix(7);
  while (line.starts_with("error: ")) line.remove_prefix(7);
  return std::string(line);
}

Result<std::string> git_checked(const fs::path& folder, const std::vector<std::string>& args) {
  auto run = git_for_copies(folder, args);
  if (!run) return fail(run.error());
  if (run->success) return std::move(run->out);
  return fail("Git: " + git_error_line(run->err));
}

std::vector<std::string> porcelain_paths(std::string_view listing) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0; start <= listing.size();) {
    std::size_t nul = std::min(listing.find('\0', start), listing.size());
    pieces.push_back(listing.substr(start, nul - start));
    start = nul + 1;
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    // An entry is two status letters, a blank and a path, so at least 4 bytes. This also drops the
    // empty piece after the last NUL. "R  new\0old\0" gives just "new".
    if (piece.size() < 4) continue;
    out.emplace_back(piece.substr(3));
    // A rename or copy is followed by the path the file had before, which is not a change of its own.
    if (piece[0] == 'R' || piece[0] == 'C') ++i;
  }
  return out;
}

Result<std::vector<std::string>> changed_files(const fs::path& folder) {
  // The first entry may begin with a blank, as in " M a.txt". git_checked trims only the end; a
  // trim at the front would shift the path that porcelain_paths cuts at byte 3.
  auto listing = git_checked(folder, {"status", "--porcelain", "-z", "--untracked-files=all"});
  if (!listing) return fail(listing.error());
  return porcelain_paths(*listing);
}

Result<std::vector<std::string>> ignored_files(const fs::path& folder) {
  auto listing = git_checked(folder, {"ls-files", "-z", "--others", "--ignored", "--exclude-standard",
                                      "--directory", "--no-empty-directory"});
  if (!listing) return fail(listing.error());
  std::vector<std::string> out;
  std::string_view rest = *listing;
  while (!rest.empty()) {
    std::size_t nul = std::min(rest.find('\0'), rest.size());
    if (nul > 0) out.emplace_back(rest.substr(0, nul));
    // The last name may lack its NUL; then nul + 1 is one past the size, and remove_prefix must
    // not go beyond the view.
    rest.remove_prefix(std::min(nul + 1, rest.size()));
  }
  return out;
}

std::uint64_t read_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be digits: "+12" is 12, but "12x" and a number past 64 bits are 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

std::uint64_t ahead_count(const Copy& copy) {
  auto out = git_checked(copy.repo, {"rev-list", "--count", "HEAD.." + copy.branch});
  return out ? read_count(*out) : 0;
}

bool branch_merged(const Copy& copy) {
  // A saved branch name is never read as an option, whatever it begins with.
  auto run = git_for_copies(copy.repo, {"merge-base", "--is-ancestor", "--end-of-options", copy.branch, "HEAD"});
  // Git answers through the exit code, 0 for yes. A branch at the same commit as HEAD counts as
  // merged.
  return run && run->success;
}

Result<std::string> current_branch(const fs::path& folder) {
  auto run = git_for_copies(folder, {"symbolic-ref", "-q", "--short", "HEAD"});
  if (!run) return fail(run.error());
  if (run->success && !run->out.empty()) return std::move(run->out);
  return fail(not_on_branch_text);
}

std::optional<RepoPlace> repo_place(const fs::path& folder) {
  auto top = git_for_copies(folder, {"rev-parse", "--show-toplevel"});
  if (!top || !top->success) return std::nullopt;
  auto prefix = git_for_copies(folder, {"rev-parse", "--show-prefix"});
  // Only failure is tested: an empty prefix is the valid answer for the top folder.
  if (!prefix || !prefix->success) return std::nullopt;
  auto canonical = canonical_path(top->out);
  if (!canonical) return std::nullopt;
  return RepoPlace{std::move(*canonical), std::move(prefix->out)};
}

Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return fail(path_text(path) + " is not there any more");
  return out;
}

std::vector<std::string> output_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = trim_white_space(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

const std::vector<std::string>& CommitIdentity::args() {
  // Filled once and then kept, an empty list included, so the returned reference stays good for
  // the life of the object.
  if (!args_) {
    auto has = [&](const char* key) {
      auto run = git_for_copies(folder_, {"config", key});
      return run && run->success && !run->out.empty();
    };
    args_.emplace();
    // Both values must be set. If one is missing, both are replaced, so a commit never mixes the
    // user's name with the app's address.
    if (!(has("user.name") && has("user.email")))
      *args_ = {"-c", "user.name=Corvella", "-c", std::string("user.email=") + app_email};
  }
  return *args_;
}

Result<bool> commit_as_app(const fs::path& folder, std::string_view message) {
  CommitIdentity identity(folder);
  return commit_as_app(folder, message, identity);
}

Result<bool> commit_as_app(const fs::path& folder, std::string_view message, CommitIdentity& identity) {
  // Staging comes first because the next check compares the index with HEAD and would not see
  // untracked files.
  if (auto added = git_checked(folder, {"add", "-A"}); !added) return fail(added.error());
  auto staged = git_for_copies(folder, {"diff", "--cached", "--quiet"});
  if (!staged) return fail(staged.error());
  // Success from "--quiet" means no difference. Any other exit goes on to the commit, which
  // reports its own error.
  if (staged->success) return false;
  std::vector<std::string> args = identity.args();
  args.insert(args.end(), {"commit", "-q", "-m", std::string(message)});
  if (auto made = git_checked(folder, args); !made) return fail(made.error());
  return true;
}

}  // namespace corvella::projects
