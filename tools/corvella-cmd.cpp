// corvella-cmd [--events] NAME 'JSON': runs one backend command against the data folder in CORVELLA_HOME,
// without windows, and prints its JSON answer, or its failure sentence with exit code 1. "-" in place of
// the JSON reads the arguments from standard input (a chat list is larger than one command-line argument
// may be). The command runs as if called from the main window.
//
// --events also prints every event the run sends, one JSON line {"event", "payload"} each, after the
// answer; for `ask` it waits until the question's end has arrived.
//
// corvella-cmd --session runs many commands in one program, so that what lives only in memory (pane
// tables, team jobs, waiting cards) can be driven from a shell. Each line of standard input is
// `NAME JSON` (the JSON may be left out for {}; blank lines are skipped) and runs at once as from the main
// window, without waiting for earlier ones. Standard output gets one JSON object a line, each written
// whole and flushed:
//   {"answer":NAME,"ok":VALUE} or {"answer":NAME,"error":TEXT}   when a command answers;
//   {"event":NAME,"payload":VALUE}                                 the moment an event is sent;
//   {"answer":null,"error":TEXT}                                   for a line with no name or whose JSON
//                                                                  does not parse;
//   {"answer":NAME,"error":"Command NAME not found"}               for a name that is no command.
// At the end of input it waits for the commands still running, and for each `ask` that answered until its
// pane's end has arrived, then ends with exit code 0. SIGTERM or SIGINT is the user's quit: no further
// line is read, the agents' turns and processes end as when the window closes, and it ends with exit code 0.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "core/command.h"
#include "engines/buzz_process.h"
#include "remote/server.h"
#include "root/setup.h"

using namespace corvella;

namespace {

// Standard input, read in blocks as the reads give them (a pipe's writes are not waited for beyond the
// first). What is given stays in the buffer, valid until the next call.
class Input {
 public:
  Input() = default;
  // Also ends, as if the input had, once `quit` (a descriptor) is readable.
  explicit Input(int quit) : quit_(quit) {}
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() { std::free(data_); }

  // The next line as getline gives it: each line feed ends one, and what follows the last is a line of
  // its own when it is not empty; nothing at the end. Given as soon as its line feed has been read.
  std::optional<std::string_view> next_line() {
    for (;;) {
      if (const void* nl = scanned_ < size_ ? std::memchr(data_ + scanned_, '\n', size_ - scanned_) : nullptr) {
        const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - data_);
        const std::string_view line(data_ + begin_, end - begin_);
        begin_ = scanned_ = end + 1;
        return line;
      }
      scanned_ = size_;
      if (ended_) {
        if (begin_ == size_) return std::nullopt;
        const std::string_view line(data_ + begin_, size_ - begin_);
        begin_ = size_;
        return line;
      }
      ended_ = !read_more();
    }
  }

  bool quit_asked() const { return quit_asked_; }

  // All that is left, to the end of input.
  std::string_view rest() {
    while (!ended_) ended_ = !read_more();
    const std::string_view all(data_ + begin_, size_ - begin_);
    begin_ = scanned_ = size_;
    return all;
  }

 private:
  static constexpr std::size_t block = 1 << 16;

  // Appends the next block; false at the end of input or on a failed read. What was given goes first,
  // and the buffer grows by realloc, which moves a large buffer's pages rather than copying them.
  bool read_more() {
    if (begin_ > 0) std::memmove(data_, data_ + begin_, size_ - begin_);
    size_ -= begin_;
    scanned_ -= begin_;
    begin_ = 0;
    if (capacity_ - size_ < block) {
      const std::size_t larger = std::max(2 * capacity_, size_ + block);
      void* grown = std::realloc(data_, larger);
      if (!grown) throw std::bad_alloc();
      data_ = static_cast<char*>(grown);
      capacity_ = larger;
    }
    for (;;) {
      if (quit_ >= 0 && !wait_for_input()) return false;
      const ssize_t n = ::read(STDIN_FILENO, data_ + size_, capacity_ - size_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      size_ += static_cast<std::size_t>(n);
      return true;
    }
  }

  // False when the quit came first; true when standard input can be read (or has ended).
  bool wait_for_input() {
    pollfd fds[2] = {{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0},
                     {.fd = quit_, .events = POLLIN, .revents = 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return true;  // the read reports what is wrong
      }
      if (fds[1].revents != 0) {
        quit_asked_ = true;
        return false;
      }
      if (fds[0].revents != 0) return true;
    }
  }

  int quit_ = -1;
  bool quit_asked_ = false;
  char* data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
  std::size_t begin_ = 0;    // before it: given
  std::size_t scanned_ = 0;  // no line feed from `begin_` up to here
  bool ended_ = false;
};

std::string pane_of(const json::value& args) {
  auto pane = text_member(args, "pane");
  return pane ? std::string(*pane) : std::string();
}

bool is_question_end(const HeadlessShell::Sent& sent) {
  return sent.event == "reply" && member(sent.payload, "end") != nullptr;
}

class Session {
 public:
  // Called under the shell's lock, so events come here one at a time and in the order sent.
  void on_event(const HeadlessShell::Sent& sent) {
    // Written as it stands, not copied into a line first: a synced batch's payload holds hundreds of chats.
    std::string text = "{\"event\":" + to_json(json::value(sent.event)) + ",\"payload\":" + to_json(sent.payload) + "}\n";
    output_.put(std::move(text));
    if (!is_question_end(sent)) return;
    std::lock_guard hold(lock_);
    --ends_due_[pane_of(sent.payload)];
    changed_.notify_all();
  }

  void run_line(const AppHandle& app, std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    std::size_t cut = line.find_first_of(" \t");
    std::string name(line.substr(0, cut));
    if (name.empty()) return refuse(nullptr, "A line begins with the name of a command");
    std::string_view text = cut == std::string_view::npos ? std::string_view() : line.substr(cut + 1);
    if (text.find_first_not_of(" \t") == std::string_view::npos) text = "{}";
    auto args = parse_json(text);
    if (!args) return refuse(nullptr, "The arguments are not JSON: " + args.error());

    bool asks = name == "ask";
    std::string pane = asks ? pane_of(*args) : std::string();
    {
      std::lock_guard hold(lock_);
      ++running_;
    }
    Call call{name, std::move(*args), std::string("main"), [this, name, asks, pane](Result<json::value> r) {
                if (r)
                  print(json::object{{"answer", name}, {"ok", std::move(*r)}});
                else
                  print(json::object{{"answer", name}, {"error", r.error()}});
                std::lock_guard hold(lock_);
                if (r && asks) ++ends_due_[pane];
                --running_;
                changed_.notify_all();
              }};
    if (!dispatch_command(app, call)) {
      refuse(json::value(name), "Command " + name + " not found");
      std::lock_guard hold(lock_);
      --running_;
    }
  }

  // Until every command has answered and every question that began has ended.
  void wait_for_all() {
    std::unique_lock hold(lock_);
    changed_.wait(hold, [&] {
      if (running_ > 0) return false;
      for (const auto& [pane, due] : ends_due_)
        if (due > 0) return false;
      return true;
    });
  }

 private:
  void refuse(json::value name, const std::string& text) {
    print(json::object{{"answer", std::move(name)}, {"error", text}});
  }

  void print(const json::value& line) {
    std::string text = to_json(line);
    text += '\n';
    output_.put(std::move(text));
  }

  // Lines go out in order from a thread of their own, whole: a reader slow to take them (one reading a
  // long chat list meanwhile) holds up none of the program's threads, as the window's events hold up none.
  // Every line is out once the session goes.
  class Output {
   public:
    Output() : writer_([this] { run(); }) {}
    ~Output() {
      {
        std::lock_guard hold(lock_);
        done_ = true;
      }
      changed_.notify_one();
      writer_.join();
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    void put(std::string line) {
      {
        std::lock_guard hold(lock_);
        lines_.push_back(std::move(line));
      }
      changed_.notify_one();
    }

   private:
    void run() {
      std::unique_lock hold(lock_);
      while (true) {
        changed_.wait(hold, [&] { return done_ || !lines_.empty(); });
        if (lines_.empty()) return;
        std::vector<std::string> taken;
        taken.swap(lines_);
        hold.unlock();
        for (const auto& line : taken) std::cout << line;
        std::cout << std::flush;
        hold.lock();
      }
    }
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool done_ = false;
    std::thread writer_;
  };

  Output output_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::size_t running_ = 0;
  // Per pane: questions that answered minus ends that arrived; an end may come before its answer.
  std::map<std::string, long> ends_due_;
};

// The phones' sessions end while the runtime still runs: its teardown must not meet them half-way.
void end_remote(Application& app) {
  if (auto remote = app.state<RemoteState>()) end_phone_sessions(*remote);
}

// SIGTERM (a logout) and SIGINT (Ctrl-C) come as a readable descriptor rather than to a handler. They are
// held in every thread, so this is made before the runtime starts any; started programs get an empty mask.
class QuitSignals {
 public:
  QuitSignals() {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGTERM);
    ::sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  }
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;
  ~QuitSignals() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

int run_session() {
  QuitSignals quit;
  Runtime runtime;
  HeadlessShell shell;
  Session session;
  shell.listen([&](const HeadlessShell::Sent& sent) { session.on_event(sent); });
  auto app = std::make_shared<Application>(shell, runtime, hidden_run());
  if (auto started = setup_app(app, nullptr); !started) {
    std::cerr << "Corvella could not start: " << started.error() << "\n";
    return 101;
  }
  Input input(quit.fd());
  while (auto line = input.next_line()) session.run_line(app, *line);
  // A quit waits for no question: the turns end with their agents, as when the window is closed.
  if (input.quit_asked()) {
    if (auto shared = app->state<App>()) engines::end_all_on_exit(*shared);
  } else {
    session.wait_for_all();
  }
  end_remote(*app);
  runtime.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.size() == 1 && words.front() == "--session") return run_session();
  bool events = !words.empty() && words.front() == "--events";
  if (events) words.erase(words.begin());
  if (words.empty() || words.size() > 2 || words.front() == "--session") {
    std::cerr << "usage: corvella-cmd [--events] NAME ['JSON' | -]\n"
                 "       corvella-cmd --session    (NAME JSON lines on standard input)\n";
    return 2;
  }
  const std::string& name = words[0];
  std::string text = words.size() == 2 ? words[1] : "{}";
  if (text == "-") text = Input().rest();
  auto args = parse_json(text);
  if (!args) {
    std::cerr << "The arguments are not JSON: " << args.error() << "\n";
    return 2;
  }
  std::string pane = pane_of(*args);

  // Events are held until the answer is printed, so the answer is always the first line.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> lines;
  bool ended = false;
  Runtime runtime;
  HeadlessShell shell;
  if (events) {
    shell.listen([&](const HeadlessShell::Sent& sent) {
      std::lock_guard hold(lock);
      lines.push_back(to_json(json::object{{"event", sent.event}, {"payload", sent.payload}}));
      if (is_question_end(sent) && pane_of(sent.payload) == pane) ended = true;
      changed.notify_all();
    });
  }
  auto app = std::make_shared<Application>(shell, runtime, hidden_run());
  if (auto started = setup_app(app, nullptr); !started) {
    std::cerr << "Corvella could not start: " << started.error() << "\n";
    return 101;
  }

  std::promise<Result<json::value>> answer;
  Call call{name, std::move(*args), std::string("main"),
            [&answer](Result<json::value> r) { answer.set_value(std::move(r)); }};
  if (!dispatch_command(app, call)) {
    std::cout << "Command " << name << " not found\n";
    return 1;
  }
  auto result = answer.get_future().get();
  if (!result) {
    std::cout << result.error() << "\n";
  } else {
    std::cout << json::serialize(*result) << "\n";
  }
  if (events) {
    // Printed as they come, so a long answer can be followed live.
    bool wait = result && name == "ask";
    std::size_t printed = 0;
    std::unique_lock hold(lock);
    while (true) {
      for (; printed < lines.size(); ++printed) std::cout << lines[printed] << std::endl;
      if (!wait || ended) break;
      changed.wait(hold, [&] { return ended || printed < lines.size(); });
    }
  }
  std::cout.flush();
  end_remote(*app);
  runtime.stop();
  return result ? 0 : 1;
}
