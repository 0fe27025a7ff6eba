#include "team/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include <openssl/evp.h>

#include "util/process.h"
#include "util/shell_run.h"

#include "util/asio_frames.h"

namespace corvella::team {

namespace fs = std::filesystem;

namespace {

// Once the line's bash has ended, late output is taken while it keeps coming less than this apart.
constexpr std::chrono::milliseconds drain_gap{500};
// No cap of our own on that: only a stop ends a check that never goes quiet.
constexpr std::chrono::hours drain_most{24 * 365};

// A digest of the file's bytes without carriage returns, read in pieces; nothing for what is not a
// regular file (a FIFO or a device would never end) or cannot be read.
std::optional<std::string> cr_free_digest(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
  static constexpr std::size_t piece = 1 << 16;
  std::unique_ptr<char[]> buffer(new char[piece]);
  std::unique_ptr<char[]> kept(new char[piece]);
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    std::size_t k = 0;
    for (ssize_t i = 0; i < n; ++i)
      if (buffer[i] != '\r') kept[k++] = buffer[i];
    EVP_DigestUpdate(digest.get(), kept.get(), k);
  }
  ::close(fd);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(digest.get(), out, &size);
  return std::string(reinterpret_cast<const char*>(out), size);
}

fs::path named_in(const fs::path& folder, std::string_view word) {
  if (word.starts_with('/')) return fs::path(word);
  return folder / fs::path(word);
}

}  // namespace

Result<> check_consent(const fs::path& folder, const fs::path& copy, std::string_view run, std::string_view ok) {
  if (!ok.empty() && rules::command_fingerprint(copy, run) == ok) return {};
  if (ok.empty() || rules::command_fingerprint(folder, run) != ok) return fail(check_not_allowed_text);
  for (std::string_view word : rules::run_line_words(run)) {
    if (word.find('\0') != std::string_view::npos) continue;
    auto mine = cr_free_digest(named_in(folder, word));
    auto theirs = cr_free_digest(named_in(copy, word));
    if (!mine && !theirs) continue;
    if (mine != theirs) return fail(check_script_changed_text);
  }
  return {};
}

std::vector<std::string> checked_files(const fs::path& folder, const fs::path& copy, std::string_view run) {
  std::vector<std::string> named;
  for (std::string_view word : rules::run_line_words(run)) {
    if (word.find('\0') != std::string_view::npos) continue;
    std::error_code ec;
    if (!fs::is_regular_file(named_in(folder, word), ec) && !fs::is_regular_file(named_in(copy, word), ec)) continue;
    if (std::find(named.begin(), named.end(), word) == named.end()) named.emplace_back(word);
  }
  return named;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the store lives as long as the program
asio::awaitable<Result<CheckRun>> run_task_check(const rules::CommandStore& commands, fs::path folder, fs::path copy,
                                                 std::string name, StopRef stop) {
  if (stop && stop->signalled()) co_return fail("Stopped");
  auto command = rules::find_allowed_command(commands, folder, name);
  if (!command) co_return fail(std::move(command.error()));
  if (auto consent = check_consent(folder, copy, command->run, command->ok); !consent)
    co_return fail(std::move(consent.error()));

  ShellRun run;
  run.line = command->run;
  run.folder = copy;
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  run.on_line = [](std::string& output, std::string_view line) { append_capped_line(output, line); };
  if (stop) run.stops.push_back(stop);
  run.drain_gap = drain_gap;
  run.drain_most = drain_most;
  ShellOutcome outcome = co_await run_shell(std::move(run));
  switch (outcome.how) {
    case ShellOutcome::How::stopped:
      co_return fail("Stopped");
    case ShellOutcome::How::exited: {
      // As a shell reports a child that a signal ended.
      int code = outcome.exit_signal ? 128 + outcome.exit_signal : outcome.exit_code;
      co_return CheckRun{code, std::move(outcome.output)};
    }
    case ShellOutcome::How::timed_out:
    case ShellOutcome::How::failed:
      break;
  }
  co_return fail(outcome.error.empty() ? std::string("The command did not start") : std::move(outcome.error));
}

}  // namespace corvella::team
