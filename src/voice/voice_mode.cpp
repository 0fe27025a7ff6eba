#include "voice/voice_mode.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "screen/instant.h"
#include "screen/state.h"
#include "util/oneshot.h"
#include "voice/listening.h"
#include "voice/microphone.h"
#include "voice/talkback.h"
#include "voice/test_hooks.h"

namespace corvella::voice {

// The threads of one listener. The last drop sets the stop flag and waits for them, which takes at
// most one wait of the loop (200 ms); a thread still opening the microphone is let go instead.
struct ListenerThreads {
  explicit ListenerThreads(std::shared_ptr<std::atomic<bool>> flag) : stop(std::move(flag)) {}
  ListenerThreads(const ListenerThreads&) = delete;
  ListenerThreads& operator=(const ListenerThreads&) = delete;
  ~ListenerThreads() {
    stop->store(true);
    for (auto& t : threads) {
      if (!t.joinable()) continue;
      if (t.get_id() == std::this_thread::get_id())
        t.detach();
      else
        t.join();
    }
  }
  std::shared_ptr<std::atomic<bool>> stop;
  std::vector<std::thread> threads;
};

namespace {

using namespace std::chrono_literals;

void send_talk(Application& app, const json::value& news, std::optional<std::string_view> window) {
  app.shell.emit("talk", news, window);
}

PiecesRef make_pieces(const VoiceModeCall& call, const std::shared_ptr<PaneSlot>& slot) {
  auto pieces = std::make_shared<PieceShared>();
  asio::io_context& io = call.app->runtime.io();
  pieces->io = &io;
  pieces->hear = [voice = call.voice, &io](std::vector<std::int16_t> samples, bool live) {
    return hear_piece(voice, io, samples, live);
  };
  pieces->emit = emit_talk(call.app, call.window, slot);
  pieces->pane_slot = slot;
  pieces->screen_on = [](std::string_view pane) { return screen::screen_on(pane); };
  pieces->screen_command = [](std::string_view pane, std::string_view text) {
    return screen::screen_command(pane, text);
  };
  return pieces;
}

// The one report of a listening thread that opens the microphone: none when it opened.
using MicReport = OneShotRef<std::optional<std::string>>;

// Sets the report when the thread ends without one.
struct ReportOnEnd {
  explicit ReportOnEnd(MicReport r) : report(std::move(r)) {}
  MicReport report;
  ReportOnEnd(const ReportOnEnd&) = delete;
  ReportOnEnd& operator=(const ReportOnEnd&) = delete;
  ~ReportOnEnd() { report->set(std::string(mic_silent_text)); }
};

void open_and_listen(const LoopInputs& in, const std::optional<std::string>& mic, MicSender sender,
                     MicReceiver receiver, const MicReport& report) {
  ReportOnEnd on_end{report};
  auto stream = open_mic(mic, std::move(sender));
  if (!stream) {
    report->set(stream.error());
    return;
  }
  report->set(std::nullopt);
  listening_loop(in, receiver);
  // A microphone that stopped leaves a listener that hears nothing: marked stopped, the next turn on
  // opens the microphone again rather than keeping this one.
  in.stop->store(true);
  stream->reset();  // capture stops here, on the thread that opened it
}

std::optional<Listener> take_listener(listen::Mode& mode) {
  std::lock_guard hold(mode.listener_lock);
  return std::exchange(mode.listener, std::nullopt);
}

// Stops a listener taken out of the Mode and says so to every window. Its threads are waited for on the
// blocking pool: a loop may take up to one of its waits to see the flag, and the caller is an async
// worker.
void end_listener(Application& app, std::optional<Listener> listener) {
  if (!listener) return;
  listener->stop->store(true);
  send_talk(app, {{"pane", pane_of(*listener->pane_slot)}, {"state", "off"}}, std::nullopt);
  asio::post(app.runtime.blocking(), [spent = std::move(listener)]() mutable { spent.reset(); });
}

void give_whisper_back(const VoiceModeCall& call) {
  call.voice->in_use.store(false);
  set_voice_sink(*call.voice, {});
  arm_voice_idle_timer(call.voice, call.app->runtime.io());
}

asio::awaitable<Result<>> start_listener(VoiceModeCall call) {
  Application& app = *call.app;
  listen::Mode& mode = *call.mode;
  call.voice->in_use.store(true);
  if (auto whisper = start_whisper(*call.voice, app.runtime.io()); !whisper) co_return fail(whisper.error());
  auto slot = std::make_shared<PaneSlot>();
  slot->pane = call.pane;
  set_voice_sink(*call.voice, voice_mode_sink(call.app, call.window, slot));
  if (whisper_alive(*call.voice))
    send_talk(app, {{"pane", call.pane}, {"whisper", json::object{{"ready", true}}}}, call.window);

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto threads = std::make_shared<ListenerThreads>(stop);
  auto [sender, receiver] = mic_channel();
  const LoopInputs in{mode.speaker, stop, make_pieces(call, slot)};
  auto store = [&] {
    std::lock_guard hold(mode.listener_lock);
    mode.listener = Listener{call.mic, stop, slot, threads};
  };
  try {
    if (mode.test_sound) {
      threads->threads.emplace_back(fake_mic, std::move(sender), mode.test_sound, stop);
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      threads->threads.emplace_back([in, receiver = std::move(receiver)]() mutable { listening_loop(in, receiver); });
      store();
      co_return Result<>{};
    }
    if (hidden_run()) co_return fail(no_real_mic_text);
    auto report = make_one_shot<std::optional<std::string>>();
    threads->threads.emplace_back(open_and_listen, in, call.mic, std::move(sender), std::move(receiver), report);
    auto waiting = OneShot<std::optional<std::string>>::wait(report, std::chrono::milliseconds(10s));
    std::optional<std::optional<std::string>> answer = co_await std::move(waiting);
    if (!answer) {
      threads->threads.back().detach();  // still opening: it finds the stop flag set and ends by itself
      co_return fail(mic_silent_text);
    }
    if (*answer) co_return fail(std::move(**answer));
    store();
    co_return Result<>{};
  } catch (const std::system_error&) {
    co_return fail(mic_silent_text);  // no thread could be started
  }
}

}  // namespace

TalkNews emit_talk(std::weak_ptr<Application> app, std::string window, std::shared_ptr<PaneSlot> slot) {
  return [app = std::move(app), window = std::move(window), slot = std::move(slot)](json::object news) {
    news["pane"] = pane_of(*slot);
    auto held = app.lock();
    if (!held) return;
    if (held->talk_back) voice_news(*held->talk_back, news);
    const json::value* state = news.if_contains("state");
    const bool everyone = state && state->is_string() && state->get_string() == "off";
    send_talk(*held, news, everyone ? std::nullopt : std::optional<std::string_view>(window));
  };
}

VoiceSink voice_mode_sink(std::weak_ptr<Application> app, std::string window, std::shared_ptr<PaneSlot> slot) {
  return std::make_shared<const std::function<void(const json::value&)>>(
      [app = std::move(app), window = std::move(window), slot = std::move(slot)](const json::value& message) {
        if (auto held = app.lock()) send_talk(*held, {{"whisper", message}, {"pane", pane_of(*slot)}}, window);
      });
}

asio::awaitable<Result<>> switch_voice_mode(VoiceModeCall call) {
  listen::Mode& mode = *call.mode;
  Application& app = *call.app;
  co_await mode.lock.acquire();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a struct, not a coroutine
  struct Release {
    Permit& permit;
    ~Release() { permit.release(); }
  } release{mode.lock};

  if (!call.on) {
    if (app.talk_back) voice_news(*app.talk_back, {{"state", "off"}});
    end_listener(app, take_listener(mode));
    hush_speech(*mode.speaker);
    give_whisper_back(call);
    co_return Result<>{};
  }

  std::optional<Listener> old;
  std::shared_ptr<PaneSlot> kept;
  std::string old_pane;
  {
    std::lock_guard hold(mode.listener_lock);
    if (mode.listener && mode.listener->mic == call.mic && !mode.listener->stop->load()) {
      kept = mode.listener->pane_slot;
      std::lock_guard slot_hold(kept->lock);
      old_pane = std::exchange(kept->pane, call.pane);
    } else {
      old = std::exchange(mode.listener, std::nullopt);
    }
  }
  if (kept) {
    if (old_pane != call.pane) {
      send_talk(app, {{"pane", old_pane}, {"state", "off"}}, std::nullopt);
      send_talk(app, {{"pane", call.pane}, {"state", "listening"}}, call.window);
    }
    co_return Result<>{};
  }
  end_listener(app, std::move(old));
  auto starting = start_listener(call);  // a copy: the task owns what it uses
  Result<> started = co_await std::move(starting);
  if (!started) give_whisper_back(call);
  co_return started;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task keeps the Context
asio::awaitable<Result<json::value>> voice_mode(Context& ctx) {
  auto switching = switch_voice_mode({ctx.app(), ctx.state<listen::Mode>(), ctx.state<Voice>(), ctx.window(),
                                      ctx.text("pane"), ctx.flag("on"), ctx.optional_text("mic")});
  Result<> done = co_await std::move(switching);
  if (!done) co_return fail(std::move(done.error()));
  co_return json::value(nullptr);
}

void stop_listening(listen::Mode& mode) {
  if (auto listener = take_listener(mode)) {
    listener->stop->store(true);
    listener.reset();
  }
  hush_speech(*mode.speaker);
}

}  // namespace corvella::voice
