#include "shelf/commands.h"

#include "util/asio_frames.h"

#include <algorithm>
#include <functional>

#include "core/app_state.h"
#include "projects/folders.h"
#include "shelf/claude_chats.h"
#include "shelf/codex_chats.h"
#include "shelf/gemini_chats.h"
#include "shelf/mac_cache.h"
#include "shelf/macs.h"
#include "shelf/records.h"
#include "shelf/sessions.h"
#include "store/store.h"
#include "tools/pool.h"


namespace corvella::shelf {

namespace {

constexpr const char* list_stopped_text = "The Claude app's chats could not be read";

tools::BlockingPool blocking_pool(const App& app) {
  if (!app.runtime) return {};
  return [runtime = app.runtime](std::function<void()> work) { asio::post(runtime->blocking(), std::move(work)); };
}

template <class T>
asio::awaitable<Result<T>> blocking(const App& app, std::function<Result<T>()> work, const char* stopped) {
  return tools::on_blocking_pool<Result<T>>(blocking_pool(app), std::move(work), fail(stopped));
}

// The blocking steps, made here rather than as lambdas inside the coroutines below.
std::function<Result<FoundSession>()> session_named(std::string id) {
  return [id = std::move(id)] { return find_session(id); };
}

std::function<Result<std::string>()> checked_folder(StoreHandle store, std::string folder) {
  return [store = std::move(store), folder = std::move(folder)]() -> Result<std::string> {
    auto checked = check_folder_choice(store->folder, folder);
    if (!checked) return fail(checked.error());
    return checked->native();
  };
}

// The section holds each app's last list, an object, under the app's kind.
bool fits_shelf(const json::value& value) {
  const json::object* section = value.if_object();
  return section && std::ranges::all_of(*section, [](const json::key_value_pair& entry) {
           return (entry.key() == claude_kind || entry.key() == codex_kind || entry.key() == gemini_kind) &&
                  entry.value().is_object();
         });
}

// Read, changed and written under one hold of the store lock, so that two kinds answered together
// both land; another kind's entry is left as it is. A section of another shape is copied aside and
// replaced; one that already holds this list is not rewritten.
std::function<Result<json::value>()> kept_under_kind(StoreHandle store, std::string kind, json::value answer) {
  return [store = std::move(store), kind = std::move(kind),
          answer = std::move(answer)]() -> Result<json::value> {
    std::lock_guard hold(store->lock);
    auto read = read_json_section(*store, section_name);
    if (!read) return fail("Could not save: " + read.error());
    json::object section;
    if (*read && !fits_shelf(**read)) {
      // Kept aside once and started afresh, rather than carried along and written out again each time.
      if (auto kept = keep_aside(*store, section_name); !kept) return fail(kept.error());
    } else if (*read) {
      section = std::move((*read)->get_object());
      // Compared as text: a number read back from the file may be held as another kind of number.
      if (const json::value* kept = section.if_contains(kind);
          kept && json::serialize(*kept) == json::serialize(answer))
        return answer;
    }
    section[kind] = answer;
    if (auto saved = write_json_section(*store, section_name, section); !saved) return fail(saved.error());
    return answer;
  };
}

std::function<Result<json::value>()> claude_listing(std::filesystem::path data_folder) {
  return [data_folder = std::move(data_folder)] { return list_claude_app_chats(data_folder); };
}

std::function<Result<json::value>()> mac_asking(std::filesystem::path data_folder, std::string host) {
  return [data_folder = std::move(data_folder), host = std::move(host)] { return list_mac_chats(data_folder, host); };
}

std::function<Result<std::string>()> remembered_folder(std::shared_ptr<App> app, std::string folder) {
  return [app = std::move(app), folder = std::move(folder)] { return read_folders_setting(*app, folder); };
}

}  // namespace

asio::awaitable<Result<json::value>> list_shelf(std::shared_ptr<App> app, std::string kind) {
  if (kind == claude_kind) {
    auto listing = blocking<json::value>(*app, claude_listing(app->store->folder), list_stopped_text);
    co_return co_await std::move(listing);
  }
  if (kind == codex_kind) {
    auto listing = list_codex_chats(app);
    co_return co_await std::move(listing);
  }
  if (kind == gemini_kind) {
    auto listing = list_gemini_chats(app);
    co_return co_await std::move(listing);
  }
  co_return fail(no_such_app_text);
}

asio::awaitable<Result<std::string>> find_chat_folder(std::shared_ptr<App> app, std::string kind, std::string id) {
  std::optional<std::string> folder;
  if (kind == claude_kind) {
    auto finding = blocking<FoundSession>(*app, session_named(id), list_stopped_text);
    auto found = co_await std::move(finding);
    if (!found) co_return fail(found.error());
    if (!found->session.cwd) co_return fail(chat_gone_text);
    folder = std::move(found->session.cwd);
  } else {
    auto listing = list_shelf(app, kind);
    auto list = co_await std::move(listing);
    if (!list) co_return fail(list.error());
    for (const auto& group : list->at("groups").as_array()) {
      const json::value* chats = member(group, "chats");
      if (!chats || !chats->is_array()) continue;
      for (const auto& chat : chats->get_array()) {
        if (text_member(chat, "id") != id) continue;
        if (auto f = text_member(chat, "folder")) folder = std::string(*f);
        break;
      }
      if (folder) break;
    }
    if (!folder) co_return fail(chat_gone_text);
  }
  auto checking = blocking<std::string>(*app, checked_folder(app->store, std::move(*folder)), list_stopped_text);
  co_return co_await std::move(checking);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> shelf_command(Context& ctx) {
  auto app = ctx.state<App>();
  const std::string& kind = ctx.text("kind");
  auto listing = list_shelf(app, kind);
  auto list = co_await std::move(listing);
  if (!list) co_return fail(list.error());
  auto keeping =
      blocking<json::value>(*app, kept_under_kind(app->store, kind, *list), "Could not save: the list was not kept");
  co_return co_await std::move(keeping);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> macs_command(Context& ctx) {
  auto app = ctx.state<App>();
  auto listing = blocking<json::value>(*app, macs_answer, "Your Macs could not be listed");
  co_return co_await std::move(listing);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> mac_shelf_command(Context& ctx) {
  auto app = ctx.state<App>();
  auto asking = blocking<json::value>(*app, mac_asking(app->store->folder, ctx.text("host")),
                                      "Your Mac's chats could not be read");
  co_return co_await std::move(asking);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> chat_folder_command(Context& ctx) {
  auto app = ctx.state<App>();
  auto finding = find_chat_folder(app, ctx.text("kind"), ctx.text("id"));
  auto folder = co_await std::move(finding);
  if (!folder) co_return fail(folder.error());
  auto remembering = blocking<std::string>(*app, remembered_folder(app, *folder), "Could not save the folder");
  auto remembered = co_await std::move(remembering);
  if (!remembered) co_return fail(remembered.error());
  co_return json::value(json::string(*remembered));
}

}  // namespace corvella::shelf
