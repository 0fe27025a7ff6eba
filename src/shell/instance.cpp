#include "shell/instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "shell/config.h"

namespace corvella {

namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size());
  return true;
}

// The launcher's token for this start: Wayland's activation token, else X11's startup notification id.
std::string launch_token() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"})
    if (const char* token = std::getenv(name); token && *token) return token;
  return {};
}

// One start is the arguments, the working folder and the launcher's token (empty when there is none),
// each ended by a NUL byte, in that order.
std::string encode(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += a + '\0';
  std::error_code ec;
  out += fs::current_path(ec).string() + '\0';
  out += launch_token() + '\0';
  return out;
}

SecondStart decode(const std::string& bytes) {
  SecondStart s;
  std::size_t start = 0;
  for (std::size_t nul; (nul = bytes.find('\0', start)) != std::string::npos; start = nul + 1)
    s.args.push_back(bytes.substr(start, nul - start));
  if (s.args.size() >= 2) {
    s.startup_id = std::move(s.args.back());
    s.args.pop_back();
    s.folder = std::move(s.args.back());
    s.args.pop_back();
  } else {
    s.args.clear();  // not a whole start
  }
  return s;
}

}  // namespace

fs::path instance_folder() {
  std::string runtime = env("XDG_RUNTIME_DIR");
  if (!runtime.empty() && fs::path(runtime).is_absolute()) return fs::path(runtime) / "corvella";
  std::string data = env("XDG_DATA_HOME");
  if (!data.empty() && fs::path(data).is_absolute()) return fs::path(data) / "corvella";
  return fs::path(env("HOME")) / ".local" / "share" / "corvella";
}

InstanceGuard::~InstanceGuard() {
  if (socket_fd_ >= 0) {
    ::close(socket_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<InstanceGuard::Outcome> InstanceGuard::acquire(const std::vector<std::string>& args) {
  fs::path folder = instance_folder();
  if (!folder.is_absolute()) return fail("there is no home folder to keep the running copy's lock in");
  std::error_code ec;
  fs::create_directories(folder, ec);
  ::chmod(folder.c_str(), 0700);
  std::string id(config::identifier);
  fs::path lock_path = folder / (id + ".lock");
  socket_path_ = folder / (id + ".sock");
  sockaddr_un addr;
  if (!fill_address(socket_path_, addr)) return fail("the running copy's socket path is too long");

  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0) return fail("the running copy's lock could not be opened: " + std::string(std::strerror(errno)));
  // Another copy that holds the lock may still be on its way to listening, or on its way out (its last
  // threads still hold the lock after it stopped listening), so both are tried for a short while.
  std::string message = encode(args);
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(socket_path_.c_str());  // left by a copy that crashed
      socket_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (socket_fd_ < 0 || ::bind(socket_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(socket_fd_, 8) != 0)
        return fail("the running copy's socket could not be opened: " + std::string(std::strerror(errno)));
      return Outcome::First;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::size_t sent = 0;
      while (sent < message.size()) {
        ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
      break;
    }
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Handed over, or the other copy holds the lock but does not answer; this copy ends all the same.
  ::close(lock_fd_);
  lock_fd_ = -1;
  return Outcome::Handed;
}

void InstanceGuard::listen(std::function<void(SecondStart)> on_second) {
  if (socket_fd_ < 0) return;
  on_second_ = std::move(on_second);
  g_unix_fd_add(
      socket_fd_, G_IO_IN,
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<InstanceGuard*>(data);
        int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return G_SOURCE_CONTINUE;
        // A short read timeout keeps a client that never finishes from holding the event loop.
        timeval tv{0, 500000};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string bytes;
        char buf[4096];
        ssize_t n;
        while (bytes.size() < (1 << 20) && (n = ::recv(client, buf, sizeof buf, 0)) > 0)
          bytes.append(buf, static_cast<std::size_t>(n));
        ::close(client);
        if (self->on_second_) self->on_second_(decode(bytes));
        return G_SOURCE_CONTINUE;
      },
      this);
}

}  // namespace corvella
