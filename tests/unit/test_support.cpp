// Shared test helpers.
#include "test_support.h"

#include "core/app_state.h"
#include "projects/git_runner.h"
#include "rules/skills.h"
#include "tools/tool_state.h"
#include "util/exit_watcher.h"
#include "util/process.h"
#include "util/safe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <set>
#include <sched.h>
#include <sstream>
#include <thread>

// Helper passes environ to execve, so a helper started while a ScopedEnv is alive sees the value
// that one set.
extern char** environ;

namespace corvella::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    path = base / ("corvella-test-" + std::to_string(rd()));
    // create_directory gives false when the name is already taken, and the loop then draws another
    // number. Other failures throw, so a missing temporary folder cannot make it spin.
    if (std::filesystem::create_directory(path)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken its own rights to the folder away, and remove_all could not empty it
  // then. This adds them back for the top folder alone, not for folders below it. The error code
  // keeps the destructor from throwing.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path, ec);
}

// Labels the two files so that a change in either shows when two results are compared: with
// neither on the disk the text is ":none\n-wal:none\n".
std::string stored_index_bytes(const std::filesystem::path& data) {
  std::string out;
  // Not the shared-memory index, which a reader may write to.
  for (const char* end : {"", "-wal"}) {
    std::filesystem::path file = data / "sync" / ("index.sqlite3" + std::string(end));
    out += std::string(end) + ":" + (std::filesystem::exists(file) ? read_file(file) : "none") + "\n";
  }
  return out;
}

// A file that cannot be opened reads as empty, the same as an empty file. The polling loops below
// rely on this while the file they wait for is not there yet.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A read that fails midway throws from inside the stream: a /proc file of a process that ends while
  // it is read does. What could not be read is not there.
  try {
    return {std::istreambuf_iterator<char>(in), {}};
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string utc_stamp(std::int64_t t) {
  // The stamp takes 20 characters and a terminator for a four-digit year, so 32 bytes hold it.
  char text[32];
  std::time_t when = t;
  std::tm tm{};
  gmtime_r(&when, &tm);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The caller must not hold the lock, since it is taken here. The check runs once before the first
// wait, so a card that came earlier is found at once.
json::object waiting_card_in(std::mutex& lock, std::condition_variable& changed, const std::vector<json::value>& news,
                             std::size_t nth) {
  std::unique_lock hold(lock);
  json::object found;
  changed.wait_for(hold, std::chrono::seconds(10), [&] {
    // The count starts over at each wake because the whole list is scanned again. `seen++` is
    // reached for waiting cards alone: with nth 1 the first one compares 0 and is passed over, the
    // second compares 1 and is taken.
    std::size_t seen = 0;
    for (const auto& n : news)
      if (const json::value* c = member(n, "change"); c && text_member(*c, "state") == "waiting" && seen++ == nth) {
        found = c->as_object();
        return true;
      }
    return false;
  });
  return found;
}

void make_app_state(App& app, const fs::path& data) {
  fs::create_directories(data / "pictures");
  app.store = std::make_shared<Store>(data);
  app.tools = hub::make_tool_state(data, nullptr).value();
  app.engines = std::make_shared<engines::EngineState>();
  app.skills = std::make_shared<rules::SkillsList>();
  app.skills->scanned = true;
}

void put(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  write_file(file, bytes);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  // The old value is copied, because the pointer from getenv may not outlive the setenv that
  // follows. Scopes over the same name must end in reverse order, as each puts back what it found.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) ::setenv(name_.c_str(), value, 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  // A variable that was not set before is removed again rather than left empty, which programs can
  // tell apart.
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

std::optional<ProcessStat> process_stat(pid_t pid) {
  // The command's name, in parentheses, may itself hold spaces and parentheses: the fields follow the last.
  std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  // A process that is gone reads as empty text and ends here. Otherwise the fields start two past
  // the parenthesis: "42 (a) b) S 1 42" leaves "S 1 42", so state S, parent 1 and group 42.
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  ProcessStat out;
  rest >> out.state >> out.parent >> out.group;
  return out;
}

bool alive(pid_t pid) {
  auto stat = process_stat(pid);
  // A child that has ended keeps its /proc entry until it is waited for, so finding the entry is
  // not enough.
  return stat && stat->state != 'Z';
}

std::string x_display_of(const Helper& server, const fs::path& said) {
  for (int i = 0; i < 1000 && server.started() && alive(server.pid()); ++i) {
    std::string text = read_file(said);
    // The newline shows that the number is complete: "1" may be the start of "12\n", which gives
    // ":12".
    if (text.ends_with("\n")) return ":" + text.substr(0, text.size() - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

std::set<pid_t> child_processes() {
  std::set<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
    // Names in /proc that are not process ids, such as "self", turn into 0 and are skipped.
    pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (pid <= 0) continue;
    auto stat = process_stat(pid);
    // A process that ended after the folder was listed has no stat and drops out. The exit watcher
    // is left out even when it is a running child, so that a test sees just the others.
    if (stat && stat->state != 'Z' && stat->parent == ::getpid() && pid != exit_watcher_pid()) out.insert(pid);
  }
  return out;
}

const fs::path& git_path() {
  static const fs::path found = find_program("git").value_or("");
  return found;
}

std::string GitHome::git(const fs::path& folder, const std::vector<std::string>& args) {
  auto out = projects::git_checked(folder, args);
  // EXPECT lets the test go on after the failure, with empty output in place of git's.
  EXPECT_TRUE(out) << out.error();
  return out.value_or("");
}

void GitHome::commit(const fs::path& folder, const std::string& message) {
  git(folder, {"add", "-A"});
  // The identity comes with the command, because GitHome's HOME is not made and the system
  // settings are off, so git would find no name to commit by.
  git(folder, {"-c", "user.name=Tester", "-c", "user.email=tester@example.com", "commit", "-q", "-m", message});
}

void GitHome::repo_at(const fs::path& top, const std::vector<std::pair<std::string, std::string>>& files) {
  fs::create_directories(top);
  // Naming the branch makes the result independent of git's own default.
  git(top, {"init", "-q", "-b", "main"});
  for (const auto& [name, text] : files) {
    fs::create_directories((top / name).parent_path());
    write_file(top / name, text);
  }
  // git refuses a commit with nothing in it, so without files the repository is left with no
  // commit at all.
  if (!files.empty()) commit(top, "first");
}

fs::path helper_program(const char* name) {
  if (const char* dir = std::getenv("CORVELLA_TEST_HELPERS")) return fs::path(dir) / name;
  // The link leads to the running test program whatever the working folder is.
  return fs::read_symlink("/proc/self/exe").parent_path() / name;
}

namespace {

// Read before main, while PATH is still the one the test program was started with.
const std::string path_at_start = [] {
  const char* path = std::getenv("PATH");
  return std::string(path ? path : "");
}();

// Must stay below path_at_start: objects of one source file are initialized in the order they are
// defined, and program_on_path reads that string here. An empty CORVELLA_NODE counts as not set.
const fs::path node_at_start = [] {
  if (const char* set = std::getenv("CORVELLA_NODE"); set && *set) return fs::path(set);
#ifdef CORVELLA_NODE_FOUND
  if (::access(CORVELLA_NODE_FOUND, X_OK) == 0) return fs::path(CORVELLA_NODE_FOUND);
#endif
  return program_on_path("node");
}();

// The groups of the helpers still running, killed at exit: a test that fails an assertion in a
// fixture's constructor, or calls exit, never runs the destructors that would end them.
struct LiveGroups {
  // Guards `groups`. The Helper constructor holds it from before the fork until the outcome of
  // exec is known, so the exit handler waits for a start that is under way.
  std::mutex lock;
  std::set<pid_t> groups;

  static LiveGroups& get() {
    // Never destroyed: the exit handler may run after the static destructors.
    static LiveGroups* live = [] {
      auto* made = new LiveGroups;
      std::atexit([] {
        auto& l = get();
        std::lock_guard hold(l.lock);
        // A negative id signals the whole group, so children of a helper that stayed in its group
        // die with it.
        for (pid_t g : l.groups) ::kill(-g, SIGKILL);
      });
      return made;
    }();
    return *live;
  }
};

int open_for_child(const fs::path& p, int flags) {
  // Close-on-exec keeps these descriptors out of other programs that the test starts at the same
  // moment. The mode matters only when O_CREAT makes the file.
  return ::open(p.c_str(), flags | O_CLOEXEC, 0600);
}

}  // namespace

fs::path program_on_path(const char* name) {
  std::string_view dirs = path_at_start;
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    fs::path candidate = fs::path(dirs.substr(0, colon)) / name;
    // Relative and empty PATH entries are passed over, since what they name depends on the working
    // folder: of "/a:bin::/b" just /a and /b are tried.
    if (candidate.is_absolute() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
  }
  return fs::path();
}

const fs::path& node_program() { return node_at_start; }

// Returns once the outcome of exec is known. The child holds the write end of a close-on-exec
// pipe: a successful exec closes it and the parent reads end of file, while a failure sends errno
// through it. Each failed start leaves pid_ at -1, so started() is false and end() has nothing to
// kill.
Helper::Helper(std::vector<std::string> argv, const Output& output) {
  if (argv.empty() || !fs::path(argv[0]).is_absolute()) {
    ADD_FAILURE() << "a helper needs its program as a full path";
    return;
  }
  // Everything the child touches between fork and exec is made here: it may not allocate.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers lead into argv's own strings, so argv must stay unchanged until the fork.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int in = open_for_child("/dev/null", O_RDONLY);
  const int out = open_for_child(output.out, O_WRONLY | O_CREAT | O_TRUNC);
  const int err = open_for_child(output.err, O_WRONLY | O_CREAT | O_TRUNC);
  int report[2] = {-1, -1};
  if (in < 0 || out < 0 || err < 0 || ::pipe2(report, O_CLOEXEC) < 0) {
    ADD_FAILURE() << "cannot set up " << argv[0] << ": " << std::strerror(errno);
    for (int fd : {in, out, err, report[0], report[1]})
      if (fd >= 0) ::close(fd);
    return;
  }
  sigset_t none;
  ::sigemptyset(&none);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  const pid_t parent = ::getpid();
  auto& live = LiveGroups::get();
  std::unique_lock hold(live.lock);  // the exit handler must not miss a group that is being made
  const pid_t pid = ::fork();
  if (pid == 0) {
    // This branch must leave through exec or _exit. A plain exit would run the handler of
    // LiveGroups in the child, which would wait on a lock that its copy of the parent holds.
    int error = 0;
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) error = errno;
    // The test program may have died before the death signal was asked for.
    if (::getppid() != parent) ::_exit(127);
    // An ignored signal stays ignored across exec; the helper gets the defaults.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &fallback, nullptr);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The copies that dup2 makes lack the close-on-exec flag, so the helper keeps them while the
    // originals close.
    if (!error && (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)) error = errno;
    // The two ranges close everything from 3 up except the report pipe, which a failed exec still
    // needs: with report[1] at 8 they are 3 to 7 and 9 upwards. At 3 the first range is reversed,
    // and the call closes nothing.
    if (!error) {
      ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
      ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
      ::execve(args[0], args.data(), environ);
      error = errno;
    }
    while (::write(report[1], &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  // Saved now because the closes below may overwrite errno.
  const int fork_error = errno;
  // The parent has to drop its own write end too, or the read below would never reach end of file.
  for (int fd : {in, out, err, report[1]}) ::close(fd);
  if (pid < 0) {
    ::close(report[0]);
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(fork_error);
    return;
  }
  ::setpgid(pid, pid);  // also here, so that the group exists before anyone signals it
  live.groups.insert(pid);
  pid_ = pid;
  int error = 0;
  ssize_t n;
  // Zero bytes mean that exec went through; anything more is the child's errno.
  while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // Released before end(), which takes the same lock and would otherwise block for good.
  hold.unlock();
  if (n > 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(error);
    end();
  }
}

Helper::Helper(std::vector<std::string> argv) : Helper(std::move(argv), Output{}) {}

Helper::~Helper() { end(); }

int Helper::end() {
  // Besides keeping the first status, this stops a kill with the wrong target: -pid_ would be 1,
  // another process, once pid_ is -1.
  if (pid_ <= 0) return status_;
  ::kill(-pid_, SIGKILL);
  // The signal goes out before this wait because the id cannot be given to another process until
  // the child is reaped. A child that had already ended by itself still reports its own status,
  // not the signal.
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  auto& live = LiveGroups::get();
  std::lock_guard hold(live.lock);
  live.groups.erase(pid_);
  pid_ = -1;
  return status_;
}

int kill_while_writing(std::vector<std::string> argv, int runs, std::chrono::microseconds shortest,
                       std::chrono::microseconds longest, const fs::path& file, const std::vector<std::string>& contents) {
  int changes = 0;
  // ASSERT macros return from the function they stand in, which must be void. The lambda gives
  // them one, and `changes` is still returned after a failure.
  [&] {
    ASSERT_FALSE(argv.empty());
    ASSERT_TRUE(fs::exists(argv[0])) << argv[0];
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<long> pause(shortest.count(), longest.count());
    std::uniform_int_distribution<int> nth(1, 2);
    std::string before = read_file(file);
    TempDir said;
    const fs::path ready = said.path / "out";
    // Slow starts (the sanitizers, a loaded machine) end the loop early rather than the test's limit.
    const auto began = std::chrono::steady_clock::now();
    for (int run = 0; run < runs; ++run) {
      if (run >= 20 && std::chrono::steady_clock::now() - began > std::chrono::seconds(60)) break;
      // Starting a Helper empties the output file, so the lines counted below belong to this run.
      Helper writer(argv, {.out = ready, .err = said.path / "err"});
      ASSERT_TRUE(writer.started());
      // The writer says "replacing" as each replace begins; the kill falls within the one chosen, so a
      // writer that starts slowly (under the sanitizers, on a loaded machine) still dies mid-replace.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (const long wanted = nth(rng);;) {
        const std::string lines = read_file(ready);
        if (std::count(lines.begin(), lines.end(), '\n') >= wanted) break;
        ASSERT_LT(std::chrono::steady_clock::now(), give_up)
            << argv[0] << " never began to replace in run " << run << ": " << read_file(said.path / "err");
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(pause(rng)));
      // end() waits until the writer is gone, so the writer itself cannot alter the file during
      // the read that follows.
      const int status = writer.end();
      ASSERT_TRUE(WIFSIGNALED(status)) << argv[0] << " stopped by itself in run " << run;
      const std::string now = read_file(file);
      // A kill may come before the replace took effect, so `contents` must also list what the file
      // held at the start, or an empty text if it did not exist.
      ASSERT_NE(std::find(contents.begin(), contents.end(), now), contents.end())
          << "run " << run << ": " << now.size() << " bytes";
      // Compared with the run before, not with the start: A, then B, B and A, counts two changes.
      if (now != before) ++changes;
      before = now;
    }
  }();
  return changes;
}

FullDiskForCopies::FullDiskForCopies() {
  auto real = tools::default_safe_write_seams();
  tools::set_safe_write_seams_for_test({
      .rename =
          [real](int dir, const char* from, const char* to) {
            // Only a rename whose target name contains " damaged " fails; the others reach the
            // real call, so ordinary writes still succeed.
            if (std::strstr(to, " damaged ")) {
              errno = ENOSPC;
              return -1;
            }
            return real.rename(dir, from, to);
          },
      .move_no_replace = nullptr,
      .sleep = [](std::chrono::milliseconds) {},
  });
}

// Sets empty seams whatever was there before, so two of these objects must not overlap.
FullDiskForCopies::~FullDiskForCopies() { tools::set_safe_write_seams_for_test({}); }

std::vector<json::value> node_json_lines(const char* script, const std::vector<std::string>& texts) {
  // Declared before the helper and so destroyed after it: node is killed before its output folder
  // is removed.
  TempDir dir;
  json::array list;
  for (const auto& t : texts) list.emplace_back(json::string(t));
  Helper node({node_program().string(), "-e", script, to_json(list)}, {.out = dir.path / "out"});
  std::vector<json::value> out;
  for (int waited = 0; waited < 1000; ++waited) {
    std::string text = read_file(dir.path / "out");
    // The closing line shows that the output is complete, so no half-written line is parsed. For
    // "1\n2\n\"end\"\n" three values are parsed and the last is dropped, leaving 1 and 2.
    if (text.ends_with("\"end\"\n")) {
      std::size_t at = 0;
      for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(*parse_json(text.substr(at, nl - at)));
      out.pop_back();
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "node gave no answer";
  return out;
}

bool start_namespace_peer(std::optional<Helper>& other, const std::vector<std::string>& program,
                          const Helper::Output& output) {
  auto ip = find_program("ip", {"/usr/sbin/ip", "/sbin/ip"});
  auto unshare_tool = find_program("unshare", {"/usr/bin/unshare"});
  // unshare comes last, so a missing program leaves the network as it was. It moves the calling
  // thread; threads that already run stay in the old namespace.
  if (!ip || !unshare_tool || node_program().empty() || ::unshare(CLONE_NEWNET) != 0) return false;
  const std::string i = ip->string();
  for (const char* step : {"link set lo up", "link add ts0 type veth peer name ts1", "addr add 100.64.0.1/10 dev ts0",
                           "link set ts0 up"}) {
    std::string line = i + " " + step;
    if (std::system(line.c_str()) != 0) ADD_FAILURE() << line;
  }
  // The script waits for ts1, which is moved over further down. Each exec keeps the process id, so
  // other->pid() ends up as the program itself. The words are joined without quotes and must hold
  // no spaces or shell characters.
  std::string script = i + " link set lo up\nuntil " + i + " link show ts1 >/dev/null 2>&1; do sleep 0.02; done\n" + i +
                       " addr add 100.64.0.2/10 dev ts1\n" + i + " link set ts1 up\nexec";
  for (const auto& word : program) script += " " + word;
  other.emplace(std::vector<std::string>{unshare_tool->string(), "-n", "--", "/bin/sh", "-ec", script}, output);
  auto ns_of = [](const std::string& pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + pid + "/ns/net", ec).string();
  };
  const std::string pid = std::to_string(other->pid());
  // Until unshare has run in the child, its id still stands for this namespace, and moving ts1 to
  // it would change nothing.
  if (!eventually([&] { return ns_of(pid) != ns_of("self"); })) ADD_FAILURE() << "the other namespace";
  std::string move = i + " link set ts1 netns " + pid;
  if (std::system(move.c_str()) != 0) ADD_FAILURE() << move;
  if (!eventually([&] { return read_file(output.out).starts_with("ready"); }, std::chrono::seconds(10)))
    ADD_FAILURE() << read_file(output.err);
  return true;
}

}  // namespace corvella::test
