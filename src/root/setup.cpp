#include "root/setup.h"

#include <cstdlib>
#include <mutex>

#include "browser/agent_tools.h"
#include "browser/browser.h"
#include "buzz/buzzbar.h"
#include "buzz/model_step.h"
#include "buzz/screen_bar.h"
#include "buzz/talk_bar.h"
#include "core/app_state.h"
#include "core/engine_state.h"
#include "engines/buzz_process.h"
#include "engines/buzz_step.h"
#include "engines/picture_turn.h"
#include "engines/ready.h"
#include "far/far.h"
#include "far/sync_server.h"
#include "far/work_runs.h"
#include "far/work_server.h"
#include "remote/remote.h"
#include "remote/server.h"
#include "rules/skills.h"
#include "screen/state.h"
#include "shelf/resume_link.h"
#include "shell/chats.h"
#include "shell/own_window.h"
#include "shell/recycle.h"
#include "shell/test_sound.h"
#include "shelf/macs.h"
#include "sync/sync.h"
#include "team/review.h"
#include "updates/updates.h"
#include "util/process.h"
#include "voice/talkback.h"

namespace corvella {

namespace fs = std::filesystem;

namespace {

// Sync and the work of the other computers, with the user's Macs kept in step with the paired ones.
std::pair<std::shared_ptr<sync::Sync>, std::shared_ptr<far::Far>> start_sync_and_far(const AppHandle& app,
                                                                                          const fs::path& folder,
                                                                                          const std::shared_ptr<Store>& store) {
  // The paired computers that are Macs join the user's Macs each time the device list is saved.
  auto sync = sync::start_sync(folder, store, [](const std::vector<sync::Peer>& peers) {
    std::vector<shelf::PairedDevice> devices;
    devices.reserve(peers.size());
    for (const auto& p : peers) devices.push_back({p.kind, p.os, p.name, p.addr});
    shelf::set_paired_macs(devices);
  });
  {
    std::lock_guard hold(sync->app_handle_lock);
    if (sync->app_handle.expired()) sync->app_handle = app;
  }
  app->registry.put(sync);
  auto far = std::make_shared<far::Far>(far::Far{app, sync});
  app->registry.put(far);
  far::sync_loop(sync);
  return {sync, far};
}

// The phone remote's server, whose work and sync routes lead to the other computers' side.
void start_remote(const AppHandle& app, const std::shared_ptr<Store>& store, const std::shared_ptr<sync::Sync>& sync,
                  const std::shared_ptr<far::Far>& far) {
  auto remote = std::make_shared<RemoteState>();
  remote->app = app;
  remote->store = store;
  remote->sync = sync;
  remote->stop_runs_of_device = [weak = std::weak_ptr<far::Far>(far)](std::string_view device) {
    if (auto held = weak.lock()) far::stop_runs_of_device(*held, device);
  };
  remote->work_route = [weak = std::weak_ptr<far::Far>(far)](std::string what, sync::Peer requester,
                                                             std::string body) {
    return far::work_route(weak.lock(), std::move(what), std::move(requester), std::move(body));
  };
  remote->sync_route = far::sync_route(sync);
  app->registry.put(remote);
  remote_server_loop(remote, app->runtime.io());
}

// Listening and talking back.
void start_voice(const AppHandle& app, const std::shared_ptr<App>& shared, Store& store) {
  auto mode = std::make_shared<listen::Mode>();
  mode->speaker->hidden = hidden_run();
  mode->test_sound = make_test_sound();
  app->registry.put(mode);

  if (!app->talk_back) app->talk_back = std::make_shared<voice::TalkState>();
  voice::start_talk_back(app->talk_back, app, store);
  voice::set_talk_bar_hooks(*app->talk_back, {buzz::bar_voice_news, buzz::bar_talk_changed, buzz::bar_caption});
  shared->talk_back = app->talk_back;
}

// The program file as it was at start, and the update checks that may replace it.
void start_updates(const AppHandle& app, const std::shared_ptr<Store>& store) {
  ExeTime exe = read_exe_time();
  app->registry.put(std::make_shared<ExeTime>(exe));

  auto updates = std::make_shared<UpdatesState>();
  updates->app = app;
  use_update_settings(*updates);
  updates->program = exe.path;
  updates->store = store;
  if (exe.path) updates->started_modified = exe.modified;
  app->registry.put(updates);
  update_timer_task(updates);
}

// The hooks by which the tools, screen help and Buzz reach the areas above them.
void connect_hooks(const AppHandle& app, const std::shared_ptr<App>& shared, hub::ToolState& tools,
                   const std::shared_ptr<browser::Browser>& browser) {
  {
    std::lock_guard hold(tools.hooks_lock);
    tools.review = team::reviewer_hook(shared);
    tools.picture_maker = engines::make_picture_hook(shared);
    tools.browser_hook = browser::browser_tool_entry(browser);
  }
  screen::set_warm_up([weak = std::weak_ptr<App>(shared), io = &app->runtime.io()] {
    if (auto app = weak.lock()) asio::co_spawn(*io, engines::warm_buzz_model(app), asio::detached);
  });
  screen::set_bar_follow([](std::string_view pane) { buzz::bar_follow_screen(pane); });
  screen::set_bar_say([](std::string_view pane, std::string_view text) { buzz::bar_say(pane, text); });
  screen::set_screen_bar(buzz::screen_bar());
  buzz::set_bar_app(app);
  buzz::set_buzz_model_hooks(buzz::BuzzModelHooks{
      engines::buzz_model_step, [](App& app, std::string_view turn) { engines::stop_buzz_turn(app, turn); },
      engines::start_buzz_claude});
}

}  // namespace

Result<> setup_app(const AppHandle& app, const MainWindowMaker& make_main_window) {
  // What the agents start is reparented here when its parent ends, and every child group ends with us.
  static std::once_flag children_once;
  std::call_once(children_once, [] {
    raise_descriptor_limit();
    become_subreaper();
    std::atexit(kill_all_children);
  });
  fs::path folder = data_folder();
  std::error_code ec;
  fs::create_directories(folder / "pictures", ec);
  if (ec) return fail(ec.message() + " (" + (folder / "pictures").string() + ")");
  auto store = std::make_shared<Store>(folder);
  fs::path webview = folder / "webview";

  auto skills = std::make_shared<rules::SkillsList>();
  skills->store = store;
  // The skills, and with them the other apps' tool servers, are read before the list goes out, so that
  // nothing sees a list the start-up has not looked for.
  rules::scan_skills(*skills);
  if (!app->skills) app->skills = skills;

  auto [sync, far] = start_sync_and_far(app, folder, store);

  // The agents' tools listen before anything can open a door.
  auto tools = hub::start_tool_server(app->runtime.io(), folder, move_entry_to_recycle_bin);
  if (!tools) return fail(tools.error());
  (*tools)->skills = app->skills;
  (*tools)->blocking = [&pool = app->runtime.blocking()](std::function<void()> work) { asio::post(pool, std::move(work)); };
  auto engines = std::make_shared<engines::EngineState>();
  engines->store = store;
  engines->tools = *tools;
  engines->far_stop = [weak = std::weak_ptr<far::Far>(far)](std::string_view pane) {
    auto held = weak.lock();
    return held && far::far_run_of_pane(*held, pane);
  };

  auto browser = std::make_shared<browser::Browser>();
  browser->app = app;
  browser->folder = folder / "browser";
  browser->tools = *tools;
  browser->store = store;
  browser->self = browser;
  app->registry.put(browser);

  auto shared = std::make_shared<App>();
  shared->store = store;
  shared->runtime = &app->runtime;
  shared->skills = app->skills;
  shared->tools = *tools;
  shared->engines = engines;
  app->registry.put(shared);
  engines->forget_pane = [weak = std::weak_ptr<App>(shared)](std::string_view pane) {
    if (auto held = weak.lock()) shelf::forget_pane(*held, pane);
  };

  app->registry.put(std::make_shared<voice::Voice>());
  start_remote(app, store, sync, far);
  start_voice(app, shared, *store);
  start_updates(app, store);
  app->registry.put(std::make_shared<own_window::Windows>());
  app->registry.put(std::make_shared<StartingList>());
  connect_hooks(app, shared, **tools, browser);
  // The first Auto message finds its router ready.
  asio::co_spawn(app->runtime.io(), engines::warm_router_later(shared, std::chrono::milliseconds(0)), asio::detached);

  if (make_main_window) return make_main_window(webview);
  return {};
}

}  // namespace corvella
