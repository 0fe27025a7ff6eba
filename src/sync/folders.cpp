/*
 * Takes a folder from a path typed or picked on the page to a place in this computer's device list
 * and an item in the shared index. A path is first matched against the settings; a request for all
 * files is then measured on the pool unless it is forced, and only after that is anything written.
 * Places change under the device-list lock and folder items under the index lock, and no coroutine
 * here waits with co_await while it holds either. Each change of a place ends with a request for a
 * scan, made after the device list is saved.
 */
#include "sync/folders.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <exception>
#include <utility>
#include <vector>

#include "core/application.h"
#include "core/runtime.h"
#include "store/settings.h"
#include "sync/names.h"
#include "sync/records.h"
#include "sync/scan.h"
#include "util/text.h"
#include "util/time.h"

namespace corvella::sync {

namespace fs = std::filesystem;

namespace {

constexpr const char* pick_first_text = "Pick that folder in Corvella first";
constexpr const char* not_there_text = "That folder is not there";

// The parts of a path, empty ones (a trailing or doubled "/") left out.
std::vector<std::string> path_parts(std::string_view path) {
  std::vector<std::string> parts;
  for (const auto& part : fs::path(path))
    if (!part.empty()) parts.push_back(part.native());
  return parts;
}

// The caller holds the device-list lock.
std::optional<std::string> place_in(const Cfg& cfg, std::string_view path) {
  // Compared part by part, so "/a//b/" and "/a/b" both give "/", "a", "b" and match. Nothing is
  // resolved on disk: "/a/./b" or a link to the same folder counts as another path.
  auto wanted = path_parts(path);
  for (const auto& [fid, place] : cfg.places)
    if (path_parts(place.path) == wanted) return fid;
  return std::nullopt;
}

}  // namespace

std::string big_text(std::uint64_t bytes) { return "BIG:" + std::to_string(bytes); }

Result<fs::path> check_listed_folder(Store& store, std::string_view path) {
  auto folders = setting_value(store, "folders");
  if (!folders || !folders->is_array()) return fail(pick_first_text);
  // The loop does not stop at a match: one entry that is not a string refuses the path, even when
  // the path itself is listed.
  bool listed = false;
  for (const auto& entry : folders->get_array()) {
    if (!entry.is_string()) return fail(pick_first_text);
    listed = listed || std::string_view(entry.get_string()) == path;
  }
  if (!listed) return fail(pick_first_text);
  // With an error code, a path that cannot be looked at gives false here instead of throwing.
  std::error_code ec;
  if (!fs::is_directory(fs::path(path), ec)) return fail(not_there_text);
  return fs::path(path);
}

FolderSize measure_folder(const fs::path& folder) {
  std::vector<FoundFile> found;
  WalkGaps gaps;
  walk_folder(folder, folder, found, measure_limit, gaps);
  FolderSize size;
  for (const auto& file : found) {
    if (stays_local(file.rel)) continue;
    ++size.files;
    size.bytes += file.size;
  }
  return size;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the runtime outlives its tasks
asio::awaitable<Result<FolderSize>> measure_on_pool(Runtime& runtime, fs::path folder) {
  // An exception from the walk becomes a failed Result, so the commands that wait for this need
  // only one check.
  try {
    // Named, not a temporary inside the co_await: GCC destroys such temporaries twice.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    auto measuring = runtime.run_blocking([folder = std::move(folder)] { return measure_folder(folder); });
    co_return co_await std::move(measuring);
  } catch (const std::exception& e) {
    co_return fail(std::string("The folder could not be measured: ") + e.what());
  }
}

void record_folder_item(Sync& sync, std::string_view fid, std::string_view name, const std::optional<std::string>& git,
                        bool full) {
  json::object v;
  v["name"] = name;
  v["git"] = git ? json::value(json::string(*git)) : json::value(nullptr);
  v["full"] = full;
  json::value value(std::move(v));
  std::string key = "f/" + std::string(fid);
  // Held from the lookup to the put, so that no other writer can change the item or take the same
  // sequence number in between.
  std::lock_guard hold(sync.index_lock);
  auto it = sync.index.items.find(key);
  // An equal value leaves before the sequence number moves, so adding the same folder again makes
  // no new change.
  if (it != sync.index.items.end() && it->second.v == value) return;
  Item item;
  auto [id, device_name] = this_device(sync);
  item.dev = std::move(id);
  item.dn = std::move(device_name);
  // Raised first, then used: with the index at 41, the item gets 42.
  item.seq = ++sync.index.seq;
  // The folder item takes the time as it is: the newest writer of a folder's name and address wins.
  item.at = now_ms();
  // The hash is taken before the next line moves the value away.
  item.h = short_hash_text(value);
  item.v = std::move(value);
  sync.index.put(std::move(key), std::move(item));
}

std::string without_user_part(std::string_view address) {
  // The name part may hold neither "@" nor "/", so "//user:word@host/x" becomes "//host/x", while
  // "//host/a@b" stays as it is. Replace changes the first match only.
  static const RE2 user_part("//[^@/]+@");
  std::string out(address);
  RE2::Replace(&out, user_part, "//");
  return out;
}

std::string folder_name(const fs::path& path) {
  // "/home/a/" has no file name, so its parent "/home/a" gives "a"; "/" gives an empty text.
  fs::path last = path.has_filename() ? path.filename() : path.parent_path().filename();
  return path_text(last);
}

void ask_for_scan(Sync& sync) {
  // Set before the wake, so that the loop finds the flag when it runs.
  sync.scan_now = true;
  sync.wake.notify();
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> sync_size(Context& ctx) {
  auto sync = ctx.state<Sync>();
  auto folder = check_listed_folder(*sync->store, ctx.text("path"));
  if (!folder) co_return fail(folder.error());
  auto measuring = measure_on_pool(ctx.app()->runtime, std::move(*folder));
  auto size = co_await std::move(measuring);
  if (!size) co_return fail(size.error());
  // Exactly 2,147,483,648 bytes is not big yet; one byte more is.
  co_return json::value(json::object{{"files", size->files}, {"bytes", size->bytes}, {"big", size->bytes > big_folder_bytes}});
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> sync_folder(Context& ctx) {
  auto sync = ctx.state<Sync>();
  const std::string& fid = ctx.text("fid");
  bool on = ctx.flag("on"), full = ctx.flag("full");
  std::string path;
  {
    // The path is copied out and the lock let go before the measure: a coroutine may go on in
    // another thread, and a mutex must be unlocked by the thread that locked it.
    std::lock_guard hold(sync->device_list_lock);
    if (auto it = sync->device_list.places.find(fid); it != sync->device_list.places.end()) path = it->second.path;
  }
  // A place without a path has nothing on this disk to measure, so it is switched without the size
  // check.
  if (full && !ctx.flag("force") && !path.empty()) {
    auto measuring = measure_on_pool(ctx.app()->runtime, path);
    auto size = co_await std::move(measuring);
    if (!size) co_return fail(size.error());
    if (size->bytes > big_folder_bytes) co_return fail(big_text(size->bytes));
  }
  {
    std::lock_guard hold(sync->device_list_lock);
    // Looked up afresh, as the list may have changed during the measure. An existing place keeps
    // its path; a new one starts with an empty path.
    auto [it, made] = sync->device_list.places.try_emplace(fid);
    it->second.on = on;
    it->second.full = full;
    save_devices(*sync);
  }
  ask_for_scan(*sync);
  co_return json::value(nullptr);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> add_folder(Context& ctx, const OriginReader& origin) {
  auto sync = ctx.state<Sync>();
  const std::string& path = ctx.text("path");
  bool full = ctx.flag("full");
  auto folder = check_listed_folder(*sync->store, path);
  if (!folder) co_return fail(folder.error());
  Runtime& runtime = ctx.app()->runtime;
  if (full && !ctx.flag("force")) {
    auto measuring = measure_on_pool(runtime, *folder);
    auto size = co_await std::move(measuring);
    if (!size) co_return fail(size.error());
    if (size->bytes > big_folder_bytes) co_return fail(big_text(size->bytes));
  }
  std::optional<std::string> git;
  try {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    auto reading = runtime.run_blocking([&origin, at = *folder] { return origin(at); });
    git = co_await std::move(reading);
  } catch (const std::exception&) {
    git.reset();  // a folder whose address cannot be read is announced without one
  }
  std::string fid;
  {
    // Looked up under the same hold as the write, so that two adds of one new folder end with one id.
    std::lock_guard hold(sync->device_list_lock);
    fid = place_in(sync->device_list, path).value_or(new_uuid());
    // Replaces the whole place: a folder that was switched off is on again, and its path takes the
    // spelling given now.
    sync->device_list.places[fid] = Place{path, true, full};
    save_devices(*sync);
  }
  // The store's write waits for the disk.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  auto recording = runtime.run_blocking([sync, fid, name = folder_name(*folder), git, full] {
    // The item goes into the index before the index is saved, as record_folder_item does not save
    // it.
    record_folder_item(*sync, fid, name, git, full);
    save_index(*sync);
    return true;
  });
  (void)co_await std::move(recording);
  ask_for_scan(*sync);
  co_return json::value(json::string(fid));
}

Result<std::string> place_folder(Sync& sync, std::string_view fid, const fs::path& chosen,
                                 const std::function<void(const std::string&)>& remember) {
  std::error_code ec;
  fs::create_directories(chosen, ec);
  if (ec) return fail(ec.message());
  // canonical needs a path that exists, so the folder is made first. Links and ".." are resolved
  // before the path is stored.
  fs::path real = fs::canonical(chosen, ec);
  if (ec) return fail(ec.message());
  std::string text = path_text(real);
  // Stays false when the item is missing, is not an object, or its "full" is not a boolean.
  bool wanted = false;
  {
    std::lock_guard hold(sync.index_lock);
    auto it = sync.index.items.find("f/" + std::string(fid));
    if (it != sync.index.items.end() && it->second.v && it->second.v->is_object())
      if (const auto* full = it->second.v->get_object().if_contains("full")) wanted = full->is_bool() && full->get_bool();
  }
  // The area's size is asked for only when all files are wanted. A sum of exactly the limit still
  // syncs in full.
  bool full = wanted && area_size(sync, "f:" + std::string(fid)) <= big_folder_bytes;
  {
    std::lock_guard hold(sync.device_list_lock);
    // A place that is already there only gets the new path; its "on" and "full" stay as the user
    // set them.
    auto it = sync.device_list.places.find(fid);
    if (it != sync.device_list.places.end())
      it->second.path = text;
    else
      sync.device_list.places.emplace(std::string(fid), Place{text, true, full});
    save_devices(sync);
  }
  // Called after both locks are let go, so a slow callback holds up no one waiting for them. It
  // may be empty.
  if (remember) remember(text);
  ask_for_scan(sync);
  return text;
}

}  // namespace corvella::sync
