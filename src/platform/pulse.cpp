/*
 * Connects a PulseAudio context on a threaded main loop and waits until it is ready, has failed,
 * or two seconds have passed. The callbacks run on the loop's thread and do little more than
 * signal; the waiting caller wakes, checks the state under the loop's lock and decides. Teardown
 * stops the loop's thread, so the lock must be free by the time a connection is destroyed.
 */
#include "platform/pulse.h"

#include <pulse/pulseaudio.h>

namespace corvella::platform {

namespace {

// A server that takes the connection and then says nothing must not hold the caller for ever.
constexpr pa_usec_t connect_limit = 2 * PA_USEC_PER_SEC;

void context_changed(pa_context*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

struct ConnectWait {
  pa_threaded_mainloop* loop;
  bool expired = false;
};

void connect_expired(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
  auto* wait = static_cast<ConnectWait*>(data);
  wait->expired = true;
  pa_threaded_mainloop_signal(wait->loop, 0);
}

}  // namespace

Result<std::unique_ptr<PulseConnection>> PulseConnection::connect(const char* client_name) {
  std::unique_ptr<PulseConnection> made(new PulseConnection());
  made->loop_ = pa_threaded_mainloop_new();
  if (!made->loop_) return fail("no sound server connection could be made");
  made->context_ = pa_context_new(pa_threaded_mainloop_get_api(made->loop_), client_name);
  if (!made->context_) return fail("no sound server connection could be made");
  pa_context_set_state_callback(made->context_, context_changed, made->loop_);
  if (pa_context_connect(made->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return fail(made->last_error());
  if (pa_threaded_mainloop_start(made->loop_) < 0) return fail("the sound server's thread did not start");
  // Declared after `made`, so each return below unlocks before a failed connection is destroyed;
  // stopping the loop with its lock held would deadlock.
  PulseLock hold(*made);
  ConnectWait wait{made->loop_};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(made->loop_);
  timeval at{};
  pa_timeval_add(pa_gettimeofday(&at), connect_limit);
  pa_time_event* timer = api->time_new(api, &at, connect_expired, &wait);
  Result<> outcome;
  while (true) {
    pa_context_state_t state = pa_context_get_state(made->context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) {
      outcome = fail(made->last_error());
      break;
    }
    if (wait.expired) {
      outcome = fail("the sound server did not answer");
      break;
    }
    // Gives up the lock while asleep, which lets the callbacks run. A wake-up proves nothing by
    // itself, so the state is read again.
    pa_threaded_mainloop_wait(made->loop_);
  }
  // The timer points at `wait` on this stack frame, so it has to go before the function returns.
  if (timer) api->time_free(timer);
  if (!outcome) return fail(std::move(outcome.error()));
  return made;
}

PulseConnection::~PulseConnection() {
  // With the callbacks' thread stopped first, the calls below need no lock.
  if (loop_) pa_threaded_mainloop_stop(loop_);
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_) pa_threaded_mainloop_free(loop_);
}

// Signals are shared by the whole loop, hence the repeated check. The operation's own callback
// should signal, or the wait may not wake.
void PulseConnection::finish(pa_operation* operation) const {
  if (!operation) return;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
  pa_operation_unref(operation);
}

const char* PulseConnection::last_error() const { return pa_strerror(pa_context_errno(context_)); }

PulseLock::PulseLock(const PulseConnection& connection) : loop_(connection.loop()) {
  pa_threaded_mainloop_lock(loop_);
}
PulseLock::~PulseLock() { pa_threaded_mainloop_unlock(loop_); }

}  // namespace corvella::platform
