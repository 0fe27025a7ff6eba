#pragma once
// A real sshd on 127.0.0.1 for the Mac tests: run by the test as the login user with its own host key,
// keys file and pid file, the Mac's home a fixture folder (SetEnv HOME), nothing changed under /etc.
// Beside it, a home for this side whose .ssh/config names the Mac "mac-loop" with the key and the
// accepted host key. sshd runs as a Helper (own process group, ended with the object).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "test_support.h"

extern char** environ;

namespace corvella::test {

inline int free_loopback_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

inline bool port_answers(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

class LoopbackSshd {
 public:
  static constexpr const char* sshd = "/usr/sbin/sshd";
  static constexpr const char* keygen = "/usr/bin/ssh-keygen";
  static bool available() { return ::access(sshd, X_OK) == 0 && ::access(keygen, X_OK) == 0; }

  explicit LoopbackSshd(const std::filesystem::path& dir) : dir_(dir), port_(free_loopback_port()) {
    namespace fs = std::filesystem;
    fs::create_directories(home() / ".ssh");
    fs::create_directories(claude_folder());
    keygen_to(dir_ / "host_key");
    keygen_to(dir_ / "id");
    fs::copy_file(dir_ / "id.pub", dir_ / "keys");
    write_file(dir_ / "sshd_config",
               "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + (dir_ / "host_key").string() +
                   "\nPidFile " + (dir_ / "sshd.pid").string() + "\nAuthorizedKeysFile " + (dir_ / "keys").string() +
                   "\nUsePAM no\nStrictModes no\nPasswordAuthentication no\nSetEnv HOME=" + mac_home().string() + "\n");
    std::string host_key = read_file(dir_ / "host_key.pub");
    write_file(dir_ / "known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " + host_key);
    const passwd* me = ::getpwuid(::getuid());
    write_file(home() / ".ssh/config",
               "Host mac-loop\n  HostName 127.0.0.1\n  Port " + std::to_string(port_) + "\n  User " +
                   std::string(me ? me->pw_name : "root") + "\n  IdentityFile " + (dir_ / "id").string() +
                   "\n  IdentitiesOnly yes\n  UserKnownHostsFile " + (dir_ / "known_hosts").string() +
                   "\n  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking yes\n");
    // As root, sshd wants its privilege-separation folder.
    if (::getuid() == 0) fs::create_directories("/run/sshd");
    start();
  }

  void start() {
    sshd_.emplace(std::vector<std::string>{sshd, "-D", "-e", "-f", (dir_ / "sshd_config").string()},
                  Helper::Output{"/dev/null", dir_ / "sshd.log"});
    for (int i = 0; i < 200 && !port_answers(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  void stop() { sshd_.reset(); }

  int port() const { return port_; }
  std::filesystem::path home() const { return dir_ / "home"; }  // this side's $HOME
  std::filesystem::path mac_home() const { return dir_ / "mac"; }
  std::filesystem::path claude_folder() const { return mac_home() / "Library/Application Support/Claude"; }
  std::string log() const { return std::filesystem::exists(dir_ / "sshd.log") ? read_file(dir_ / "sshd.log") : ""; }

 private:
  // ssh-keygen to its end, in a process group of its own.
  static void keygen_to(const std::filesystem::path& file) {
    std::string f = file.string();
    std::vector<std::string> words{keygen, "-q", "-t", "ed25519", "-N", "", "-f", f};
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const int e = ::posix_spawn(&pid, keygen, nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    ASSERT_EQ(e, 0) << "ssh-keygen did not start";
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ssh-keygen failed";
  }

  std::filesystem::path dir_;
  int port_;
  std::optional<Helper> sshd_;
};

}  // namespace corvella::test
