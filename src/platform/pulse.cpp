#include "platform/pulse.h"

#include <pulse/pulseaudio.h>

namespace corvella::platform {

namespace {

void context_changed(pa_context*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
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
  PulseLock hold(*made);
  while (true) {
    pa_context_state_t state = pa_context_get_state(made->context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) return fail(made->last_error());
    pa_threaded_mainloop_wait(made->loop_);
  }
  return made;
}

PulseConnection::~PulseConnection() {
  if (loop_) pa_threaded_mainloop_stop(loop_);
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_) pa_threaded_mainloop_free(loop_);
}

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
