#include "remote/voice_relay.h"

#include "core/application.h"
#include "voice/talkback.h"

namespace corvella {

std::weak_ptr<RemoteState> set_voice_listener(const std::shared_ptr<RemoteState>& remote, VoiceListener who) {
  std::lock_guard hold(remote->voice_lock);
  remote->voice_listener = who;
  return remote;
}

void relay_voice_event(const std::weak_ptr<RemoteState>& weak, const json::value& line) {
  auto remote = weak.lock();
  if (!remote) return;
  VoiceListener who;
  {
    std::lock_guard hold(remote->voice_lock);
    who = remote->voice_listener;
  }
  if (who.phone) {
    // A phone that has gone loses its lines: they do not go to this computer instead.
    std::lock_guard hold(remote->connections_lock);
    if (auto it = remote->connections.find(who.connection); it != remote->connections.end())
      it->second.out.push(push_text("voice", line));
    return;
  }
  if (auto app = remote->app.lock()) app->shell.emit("voice", line, std::string_view("main"));
}

Result<std::uint64_t> start_voice_for_remote(voice::Voice& voice, asio::io_context& io,
                                             const std::shared_ptr<RemoteState>& remote) {
  auto sink = std::make_shared<const std::function<void(const json::value&)>>(
      [weak = std::weak_ptr<RemoteState>(remote)](const json::value& line) { relay_voice_event(weak, line); });
  return voice::start_typing_turn(voice, io, std::move(sink));
}

namespace {

// The lines of a turn started in `window`: the main window's go where voice typing was started, another
// window's straight to it.
voice::VoiceSink voice_typing_sink(std::weak_ptr<RemoteState> weak, std::string window) {
  return std::make_shared<const std::function<void(const json::value&)>>(
      [weak = std::move(weak), window = std::move(window)](const json::value& line) {
        if (window == "main") return relay_voice_event(weak, line);
        auto remote = weak.lock();
        auto app = remote ? remote->app.lock() : nullptr;
        if (app) app->shell.emit("voice", line, std::string_view(window));
      });
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> voice_start(Context& ctx) {
  auto weak = set_voice_listener(ctx.state<RemoteState>(), VoiceListener{});
  // Buzz keeps quiet while the user dictates.
  if (auto talk = ctx.app()->talk_back) voice::quiet_for(*talk, 120000);
  auto sink = voice_typing_sink(weak, ctx.window());
  auto turn = voice::start_typing_turn(*ctx.state<voice::Voice>(), ctx.app()->runtime.io(), std::move(sink));
  if (!turn) co_return fail(turn.error());
  co_return json::value(*turn);
}

}  // namespace corvella
