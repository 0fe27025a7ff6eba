#pragma once
// One connection to the PulseAudio server on a threaded main loop of its own, for the speakers and the
// microphone. Every call on the context or its streams is made with the loop's lock held.
#include <memory>

#include "util/result.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_operation;

namespace corvella::platform {

class PulseConnection {
 public:
  // Connects without starting a server; fails with the library's text when none answers.
  static Result<std::unique_ptr<PulseConnection>> connect(const char* client_name);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  // Waits, the loop's lock held, until the operation is done; then lets it go.
  void finish(pa_operation* operation) const;
  // The text of the context's last failure.
  const char* last_error() const;

 private:
  PulseConnection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// Holds the connection's loop lock for a scope.
class PulseLock {
 public:
  explicit PulseLock(const PulseConnection& connection);
  ~PulseLock();
  PulseLock(const PulseLock&) = delete;
  PulseLock& operator=(const PulseLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

}  // namespace corvella::platform
