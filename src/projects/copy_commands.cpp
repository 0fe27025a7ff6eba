#include "projects/copy_commands.h"

#include <cstdlib>
#include <system_error>

#include <boost/asio.hpp>

#include "projects/copies.h"
#include "projects/folders.h"
#include "projects/git_runner.h"
#include "store/settings.h"
#include "util/process.h"
#include "util/text.h"

namespace corvella::projects {

namespace fs = std::filesystem;

namespace {

constexpr const char* no_folder_text = "This chat has no folder";
constexpr const char* not_git_text = "This folder is not a git folder, so it cannot have its own copy";
constexpr const char* no_commit_text =
    "This git folder has no commit yet. Commit once, then a chat can have its own copy.";
constexpr const char* too_many_text = "There are too many copies with this name";
constexpr const char* unreadable_list_text =
    "Corvella cannot read its saved list of copies, so it makes no new copy. Remove or mend the \"copies\" "
    "setting first.";

constexpr std::size_t name_limit = 24;
constexpr std::size_t ignored_names_asked = 20;
constexpr int most_copies_per_name = 99;

// Whether `path` is `top` or lies inside it, by whole components.
bool lies_inside(const fs::path& path, const fs::path& top) {
  auto p = path.begin();
  for (auto q = top.begin(); q != top.end(); ++q, ++p) {
    if (q->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

enum class ListState { absent, readable, unreadable };

ListState saved_list_state(Store& store) {
  auto value = setting_value(store, "copies");
  if (!value) return ListState::absent;
  return read_copy_list(*value) ? ListState::readable : ListState::unreadable;
}

// Changes the saved list under one hold of the store lock. A stored value that does not read as a list
// of copies is never written over: every other chat's copy would be lost with it. False then.
Result<bool> change_copy_list(Store& store, const std::function<void(std::vector<Copy>&)>& change) {
  bool readable = true;
  auto saved = change_section(store, "settings", [&](json::object& settings) {
    std::vector<Copy> list;
    if (const json::value* stored = settings.if_contains("copies")) {
      auto read = read_copy_list(*stored);
      if (!read) {
        readable = false;
        return false;
      }
      list = std::move(*read);
    }
    change(list);
    settings["copies"] = write_copy_list(list);
    return true;
  });
  if (!saved) return fail(saved.error());
  return readable;
}

// The first free name: the plain one, else with "-2" up to "-99". Taken means an entry of that name in
// the copies folder (whatever it is) or a branch of that name.
std::optional<std::string> free_name(const fs::path& top, const fs::path& folder, const std::string& name) {
  for (int n = 1; n <= most_copies_per_name; ++n) {
    std::string candidate = n == 1 ? name : name + "-" + std::to_string(n);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(folder / candidate, ec))) continue;
    auto branch = git_for_copies(top, {"show-ref", "--verify", "--quiet", "refs/heads/corvella/" + candidate});
    if (branch && branch->success) continue;
    return candidate;
  }
  return std::nullopt;
}

json::value count_json(std::uint64_t n) { return json::value(n); }

}  // namespace

std::string copy_name(std::string_view name) {
  std::string lowered = lower_text(lossy_utf8(name));
  std::string out;
  for (std::size_t i = 0; i < lowered.size();) {
    if (out.size() > name_limit - 1) break;
    char32_t c = next_char(lowered, i);
    if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'))
      out.push_back(static_cast<char>(c));
    else if (!out.empty() && out.back() != '-')
      out.push_back('-');
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  while (!out.empty() && out.front() == '-') out.erase(0, 1);
  // A name cut at the limit loses its last, cut word, unless that would leave too little.
  if (out.size() == name_limit) {
    std::size_t dash = out.rfind('-');
    if (dash != std::string::npos && dash >= 8) out.resize(dash);
  }
  return out.empty() ? "chat" : out;
}

Result<json::value> copy_can(App& app, const std::string& folder) {
  auto checked = check_picked_folder(app, folder);
  if (!checked || !*checked) return false;
  if (!repo_place(**checked)) return false;
  auto paths = copy_paths(*app.store);
  return std::ranges::find(paths, folder) == paths.end();
}

Result<json::value> copy_make(App& app, const std::string& folder, std::string_view name) {
  auto checked = check_picked_folder(app, folder);
  if (!checked) return fail(checked.error());
  if (!*checked) return fail(no_folder_text);
  const fs::path& picked = **checked;
  if (saved_list_state(*app.store) == ListState::unreadable) return fail(unreadable_list_text);

  auto place = repo_place(picked);
  // Without git nothing can tell whether the folder is a git folder: saying it is not would mislead.
  if (!place) return fail(find_program("git") ? not_git_text : no_git_text);
  auto head = git_for_copies(place->top, {"rev-parse", "-q", "--verify", "HEAD^{commit}"});
  if (!head || !head->success) return fail(no_commit_text);
  auto copies = copies_folder(place->top);
  if (!copies) return fail(copies.error());

  auto candidate = free_name(place->top, *copies, copy_name(name));
  if (!candidate) return fail(too_many_text);
  const std::string branch = "corvella/" + *candidate;
  auto root = add_worktree(place->top, *copies / *candidate, branch, "HEAD");
  if (!root) return fail(root.error());

  auto work = canonical_path(*root / place->prefix);
  if (!work || !is_folder(*work) || !lies_inside(*work, *root)) {
    // Git brings only what it tracks, so a folder without a tracked file has no counterpart in the copy.
    if (auto removed = remove_worktree(place->top, *root); !removed) return fail(removed.error());
    if (auto dropped = git_checked(place->top, {"branch", "-D", branch}); !dropped) return fail(dropped.error());
    std::string shown = place->prefix;
    if (shown.ends_with('/')) shown.pop_back();
    return fail("The folder " + shown + " is not in git yet, so it cannot have its own copy. Commit it once first.");
  }

  Copy copy{path_text(*work), path_text(picked), path_text(place->top), path_text(*root), branch};
  auto saved = change_copy_list(*app.store, [&](std::vector<Copy>& list) { list.push_back(copy); });
  if (!saved) return fail(saved.error());
  if (!*saved) return fail(unreadable_list_text);
  return copy_json(copy);
}

Result<json::value> copy_look(App& app, std::string_view path) {
  auto copy = find_copy(*app.store, path);
  if (!copy) return fail(copy.error());
  if (!is_folder(copy->root)) return json::object{{"branch", copy->branch}, {"gone", true}};
  auto changed = changed_files(copy->root);
  std::uint64_t count = changed ? changed->size() : 0;
  std::uint64_t ahead = ahead_count(*copy);
  bool merged = count == 0 && branch_merged(*copy);
  auto into = current_branch(copy->repo);
  return json::object{{"branch", copy->branch},
                      {"changed", count_json(count)},
                      {"ahead", count_json(ahead)},
                      {"merged", merged},
                      {"into", into ? json::value(*into) : json::value(nullptr)}};
}

Result<json::value> copy_remove(App& app, std::string_view path, bool sure) {
  auto copy = find_copy(*app.store, path);
  if (!copy) return fail(copy.error());
  if (!is_folder(copy->root)) {
    if (auto pruned = git_checked(copy->repo, {"worktree", "prune"}); !pruned) return fail(pruned.error());
  } else {
    auto changed = changed_files(copy->root);
    if (!changed) return fail(changed.error());
    // No commit keeps what git ignores (a local.env, build output): the folder takes it with it, so the
    // question names it, and a copy holding any goes only once the user has seen it named.
    auto ignored = ignored_files(copy->root);
    if (!ignored) return fail(ignored.error());
    std::uint64_t ahead = ahead_count(*copy);
    auto ask = [&] {
      json::array names;
      for (std::size_t i = 0; i < ignored->size() && i < ignored_names_asked; ++i)
        names.emplace_back((*ignored)[i]);
      return json::object{{"ask", json::object{{"changed", count_json(changed->size())},
                                               {"ahead", count_json(ahead)},
                                               {"ignored", count_json(ignored->size())},
                                               {"ignoredNames", std::move(names)}}}};
    };
    if (!sure && (!changed->empty() || !ignored->empty())) return ask();
    if (!changed->empty()) {
      if (auto kept = commit_as_app(copy->root, kept_commit_message); !kept) return fail(kept.error());
    } else if (!sure && !branch_merged(*copy)) {
      return ask();
    }
    if (auto removed = git_checked(copy->repo, {"worktree", "remove", "--end-of-options", copy->root}); !removed)
      return fail(removed.error());
  }

  // branch -d deletes only a branch that HEAD contains, so work that the main folder lacks stays on it.
  bool deleted = false;
  if (branch_merged(*copy)) {
    auto run = git_for_copies(copy->repo, {"branch", "-d", "--end-of-options", copy->branch});
    deleted = run && run->success;
  }
  std::error_code ignored;
  fs::remove(fs::path(copy->root).parent_path(), ignored);  // only when it held no other copy

  auto saved = change_copy_list(*app.store, [&](std::vector<Copy>& list) {
    std::erase_if(list, [&](const Copy& c) { return c.path == path; });
  });
  if (!saved) return fail(saved.error());
  return json::object{{"removed", true}, {"kept", deleted ? json::value(nullptr) : json::value(copy->branch)}};
}

Result<json::value> copy_open(App& app, std::string_view path) {
  auto copy = find_copy(*app.store, path);
  if (!copy) return fail(copy.error());
  if (std::getenv("CORVELLA_HIDDEN")) return nullptr;
  auto opener = find_program("xdg-open");
  if (!opener) return fail("The folder did not open: xdg-open is not installed");
  boost::asio::io_context io;
  ChildCommand command{*opener, {copy->path}, std::nullopt, child_environment()};
  command.null_input = true;
  // The file browser that the opener starts may live on with what it inherited; only the opener's own
  // end is waited for.
  command.null_output = true;
  auto child = ChildProcess::start(io, command);
  if (!child) return fail("The folder did not open: " + child.error());
  int code = -1;
  boost::asio::co_spawn(io, (*child)->wait_exit(), [&](const std::exception_ptr& e, int exit) {
    if (!e) code = exit;
  });
  io.run();
  if (code == 0) return nullptr;
  return fail("The folder did not open: xdg-open ended with code " + std::to_string(code));
}

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> copy_can_command(Context& ctx) {
  auto app = ctx.state<App>();
  co_return co_await ctx.app()->runtime.run_blocking([&] { return copy_can(*app, ctx.text("folder")); });
}

asio::awaitable<Result<json::value>> copy_make_command(Context& ctx) {
  auto app = ctx.state<App>();
  co_return co_await ctx.app()->runtime.run_blocking(
      [&] { return copy_make(*app, ctx.text("folder"), ctx.text("name")); });
}

asio::awaitable<Result<json::value>> copy_look_command(Context& ctx) {
  auto app = ctx.state<App>();
  co_return co_await ctx.app()->runtime.run_blocking([&] { return copy_look(*app, ctx.text("path")); });
}

asio::awaitable<Result<json::value>> copy_remove_command(Context& ctx) {
  auto app = ctx.state<App>();
  co_return co_await ctx.app()->runtime.run_blocking(
      [&] { return copy_remove(*app, ctx.text("path"), ctx.flag("sure")); });
}

asio::awaitable<Result<json::value>> copy_open_command(Context& ctx) {
  auto app = ctx.state<App>();
  co_return co_await ctx.app()->runtime.run_blocking([&] { return copy_open(*app, ctx.text("path")); });
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace corvella::projects
