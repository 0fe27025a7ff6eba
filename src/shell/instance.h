#pragma once
// The single-instance guard: one running copy per user. The first copy holds a lock file and listens on
// a socket beside it, both in a private folder under $XDG_RUNTIME_DIR (else the user's data folder); a
// later copy finds the lock taken, sends its command line and working folder over the socket and ends.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "util/result.h"

namespace corvella {

struct SecondStart {
  std::vector<std::string> args;
  std::string folder;
  // The launcher's token (XDG_ACTIVATION_TOKEN or DESKTOP_STARTUP_ID) of the later start, or empty: the
  // running window is brought forward with it, and the launcher's busy cursor ends.
  std::string startup_id;
};

class InstanceGuard {
 public:
  InstanceGuard() = default;
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  enum class Outcome { First, Handed };
  // First: this copy now holds the guard. Handed: another copy runs and was told of this start.
  Result<Outcome> acquire(const std::vector<std::string>& args);

  // Main thread: calls `on_second` for each later start while this copy runs (a GLib source).
  void listen(std::function<void(SecondStart)> on_second);

 private:
  int lock_fd_ = -1;
  int socket_fd_ = -1;
  std::filesystem::path socket_path_;
  std::function<void(SecondStart)> on_second_;
};

// The folder of the guard's files.
std::filesystem::path instance_folder();

}  // namespace corvella
