#include "projects/folder_git.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <utility>

#include "core/application.h"
#include "core/runtime.h"
#include "projects/folders.h"
#include "projects/git_runner.h"
#include "sync/folders.h"
#include "sync/sync.h"
#include "util/text.h"

namespace corvella::projects {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds origin_limit{10};
constexpr std::chrono::seconds fetch_limit{300};

constexpr const char* no_place_text = "Pick where this folder goes on this device first";
constexpr const char* no_remote_text = "This folder's code is not on GitHub or any git server";
constexpr const char* has_files_text =
    "This folder already has files but no git. Pick an empty folder to get the code into.";
constexpr const char* no_folder_text = "No folder could be made beside it: ";
constexpr const char* no_git_here_text = "Git is not installed on this device";
constexpr const char* too_long_text = "Git took more than 5 minutes";
constexpr const char* clone_failed_text = "Git did not get the code: ";
constexpr const char* pull_failed_text = "Git did not get the latest: ";
constexpr const char* not_network_text = "that is not the address of a git server";

// What syncing puts into a folder whose other files do not sync: a folder of only these is still empty.
constexpr std::array<std::string_view, 4> synced_names{"CLAUDE.md", "AGENTS.md", "GEMINI.md", ".corvella"};

// The first line that is not blank, trimmed; empty when there is none.
std::string first_line(std::string_view text) {
  auto lines = output_lines(text);
  return lines.empty() ? std::string() : std::move(lines.front());
}

// A folder that cannot be listed counts as empty; entries that cannot be read are passed over.
bool holds_only_synced_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (std::ranges::find(synced_names, name) == synced_names.end()) return false;
  }
  return true;
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The failure of a git run that did not end by itself.
std::optional<std::string> run_failure(const TimedGit& run) {
  if (run.end == GitEnd::not_started) return no_git_here_text;
  if (run.end == GitEnd::timed_out) return too_long_text;
  return std::nullopt;
}

// Clones the address into a new folder beside `target` and moves each of its entries in whose name the
// target does not hold yet, so that the synced AI files already there win. The clone's folder goes
// whatever happens.
Result<> clone_around(const fs::path& target, const std::string& address) {
  std::string hex = sync::new_uuid();
  std::erase(hex, '-');
  fs::path temp = target.parent_path() / ("." + sync::folder_name(target) + "-getting-" + hex);
  std::error_code ec;
  if (!fs::create_directory(temp, ec)) return fail(no_folder_text + (ec ? ec.message() : "it is there already"));
  auto moved = [&]() -> Result<> {
    // Only fetches over the network: a remote helper ("ext::") would run a command, a local path or
    // file:// would read this computer's own repositories.
    auto run = git_within(target.parent_path(),
                          {"-c", "protocol.file.allow=never", "clone", "-q", "--", address, temp.native()},
                          fetch_limit, {{"GIT_ALLOW_PROTOCOL", "https:ssh:git"}});
    if (auto failed = run_failure(run)) return fail(*failed);
    if (run.code != 0) return fail(clone_failed_text + first_line(run.err));
    std::error_code made;
    fs::create_directory(target, made);
    std::error_code listed;
    fs::directory_iterator it(temp, listed);
    for (; !listed && it != fs::directory_iterator(); it.increment(listed)) {
      fs::path into = target / it->path().filename();
      if (entry_exists(into)) continue;
      std::error_code renamed;
      fs::rename(it->path(), into, renamed);
      if (renamed) return fail(renamed.message());
    }
    if (listed) return fail(listed.message());
    return {};
  }();
  fs::remove_all(temp, ec);
  return moved;
}

// Pulls or clones, then records the folder's origin again. Blocking.
Result<std::string> get_latest(sync::Sync& sync, const std::string& fid, const fs::path& target,
                               const std::optional<std::string>& remote) {
  TimedGit outcome;
  if (entry_exists(target / ".git")) {
    outcome = git_within(target, {"pull", "--ff-only"}, fetch_limit);
  } else {
    if (!remote) return fail(no_remote_text);
    if (!holds_only_synced_files(target)) return fail(has_files_text);
    if (!is_network_address(*remote)) return fail(std::string(clone_failed_text) + not_network_text);
    if (auto cloned = clone_around(target, *remote); !cloned) return fail(cloned.error());
    outcome = git_within(target, {"status", "--short", "--branch"}, fetch_limit);
  }
  if (auto failed = run_failure(outcome)) return fail(*failed);
  std::string line = first_line(outcome.out);
  if (line.empty()) line = first_line(outcome.err);
  if (outcome.code != 0) return fail(pull_failed_text + line);
  if (auto address = origin_url(target)) {
    std::string name;
    bool full = false;
    {
      std::lock_guard hold(sync.index_lock);
      auto it = sync.index.items.find("f/" + fid);
      if (it != sync.index.items.end() && it->second.v && it->second.v->is_object()) {
        const auto& v = it->second.v->get_object();
        if (const auto* n = v.if_contains("name"); n && n->is_string()) name = n->get_string();
        if (const auto* f = v.if_contains("full"); f && f->is_bool()) full = f->get_bool();
      }
    }
    sync::record_folder_item(sync, fid, name, address, full);
    sync::save_index(sync);
  }
  return line.empty() ? std::string("Done") : line;
}

}  // namespace

std::optional<std::string> origin_url(const fs::path& folder) {
  if (!entry_exists(folder / ".git")) return std::nullopt;
  auto run = git_within(folder, {"remote", "get-url", "origin"}, origin_limit);
  if (run.end != GitEnd::finished || run.code != 0) return std::nullopt;
  std::string address = sync::without_user_part(trim_white_space(run.out));
  if (address.empty()) return std::nullopt;
  return address;
}

bool is_network_address(std::string_view address) {
  static const RE2 url(R"(^[A-Za-z][A-Za-z0-9+.\-]*://(?:[^/@\-][^/@]*@)?[^/@\-][^/]*(?:/.*)?$)");
  static const RE2 scp(R"(^(?:[^/@:\-][^/@:]*@)?(?:[A-Za-z0-9_.~][A-Za-z0-9_.~\-]+|\[[^\]/]+\]):[^:].*$)");
  if (address.empty() || std::ranges::any_of(address, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }))
    return false;
  // Git reads anything with "://" as a URL, never as host:path.
  if (address.find("://") != std::string_view::npos) return RE2::FullMatch(address, url);
  return RE2::FullMatch(address, scp);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> sync_git(Context& ctx) {
  auto sync = ctx.state<sync::Sync>();
  std::string fid = ctx.text("fid");
  std::string target;
  {
    std::lock_guard hold(sync->device_list_lock);
    if (auto it = sync->device_list.places.find(fid); it != sync->device_list.places.end()) target = it->second.path;
  }
  if (target.empty()) co_return fail(no_place_text);
  std::optional<std::string> remote;
  {
    std::lock_guard hold(sync->index_lock);
    auto it = sync->index.items.find("f/" + fid);
    if (it != sync->index.items.end() && it->second.v && it->second.v->is_object())
      if (const auto* git = it->second.v->get_object().if_contains("git"); git && git->is_string())
        remote = std::string(git->get_string());
  }
  fs::path folder(target);
  if (!folder.has_filename()) folder = folder.parent_path();
  Result<std::string> got;
  try {
    auto getting = ctx.app()->runtime.run_blocking([&] { return get_latest(*sync, fid, folder, remote); });
    got = co_await std::move(getting);
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
  if (!got) co_return fail(got.error());
  co_return json::value(json::string(*got));
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> sync_add(Context& ctx) {
  static const sync::OriginReader reader = origin_url;
  auto adding = sync::add_folder(ctx, reader);
  co_return co_await std::move(adding);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> sync_place(Context& ctx) {
  auto sync = ctx.state<sync::Sync>();
  const AppHandle& handle = ctx.app();
  const std::string& window = ctx.window();
  const std::string& fid = ctx.text("fid");
  Result<std::string> placed;
  try {
    auto asking = handle->runtime.run_blocking(
        [&] { return ask_for_folder(handle, window, "Where should this folder be on this device?"); });
    auto picked = co_await std::move(asking);
    if (!picked) co_return fail(picked.error());
    if (!*picked || (*picked)->empty()) co_return json::value(nullptr);
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    auto placing = handle->runtime.run_blocking([&] {
      // A settings section that cannot be read is left as it is: the place is recorded all the same.
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      auto remember = [&store = *sync->store](const std::string& text) { (void)remember_folder(store, text); };
      return sync::place_folder(*sync, fid, **picked, remember);
    });
    placed = co_await std::move(placing);
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
  if (!placed) co_return fail(placed.error());
  co_return json::value(json::string(*placed));
}

}  // namespace corvella::projects
