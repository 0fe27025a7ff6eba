// The speech listener from the program's side: the real script under Debian's Python in a virtual
// environment with the stand-in whisper and torch packages of tests/fakes/python, and a few stand-in
// listeners written in sh for what the real script never does.
#include "voice/whisper.h"

#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <thread>

#include "test_support.h"
#include "util/text.h"

using namespace corvella;
using namespace corvella::voice;
using namespace corvella::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path debian_python = "/usr/bin/python3";

// What the sinks got, in one order: "typing " or "mode " and the line.
struct Heard {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> lines;

  VoiceSink sink(std::string name) {
    // The function keeps a bare pointer to this Heard, which must therefore outlive its calls.
    // TearDown lets the voice go and joins the threads before the fixture's members are destroyed.
    return std::make_shared<const std::function<void(const json::value&)>>([this, name](const json::value& line) {
      std::lock_guard hold(lock);
      lines.push_back(name + " " + to_json(line));
      changed.notify_all();
    });
  }
  // The lines once one of them holds `text`.
  std::vector<std::string> wait_for(std::string_view text, std::chrono::milliseconds limit = 10s) {
    std::unique_lock hold(lock);
    // Looks through all lines since the last clear(), sink name included, so `mode {"closed"`
    // waits for that one sink. When the limit runs out, the lines so far are returned and the
    // caller's comparison decides.
    changed.wait_for(hold, limit, [&] {
      return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
    });
    return lines;
  }
  void clear() {
    std::lock_guard hold(lock);
    lines.clear();
  }
};

// 16-bit samples of tenths of a second of tone between tenths of silence, which count as speech.
std::vector<std::int16_t> spoken_samples(double seconds) {
  // 16,000 samples make a second. For 0.2 s there are 3,200: the first 1,600 stay silent and the
  // next 1,600 carry the tone, whose step of 0.0864 a sample is about 220 Hz.
  std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < out.size(); ++i)
    if ((i / 1600) % 2 == 1) out[i] = static_cast<std::int16_t>(9000 * std::sin(static_cast<double>(i) * 0.0864));
  return out;
}

// Gives each test its own data, home and run folders through the environment, a voice of its own
// and an `io` run by three threads, so the test body may block on a future. A test that wants a
// listener calls make_python or make_sh_python before the first start or piece.
class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    become_subreaper();
    fs::create_directories(root.path / "data");
    fs::create_directories(home / ".cache" / "whisper");
    ::mkdir((root.path / "run").c_str(), 0700);
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io.run(); });
  }

  void TearDown() override {
    voice.reset();  // ends the listener
    // Without its work guard and stopped, `io` lets each run() return even if a timer is still
    // pending; only then can the threads be joined. Joining has to come before `io` and the thread
    // objects are destroyed.
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }

  // The user's Python: a virtual environment of Debian's Python (which sees Debian's numpy unless
  // `numpy` is false) holding the stand-ins, and the stand-in's base model unless `model` is false.
  void make_python(bool model = true, bool numpy = true) {
    fs::path venv = root.path / "data" / "Python" / "whisper";
    // A test may build this twice with other choices, so nothing of the earlier one may stay.
    fs::remove_all(venv);
    std::string make = debian_python.string() + " -m venv --without-pip " +
                       (numpy ? "--system-site-packages " : "") + venv.string();
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    ASSERT_EQ(std::system((debian_python.string() + " -c 'import numpy'").c_str()), 0)
        << "Debian's python3-numpy is missing (./dev setup installs it)";
    fs::path packages;
    for (const auto& lib : fs::directory_iterator(venv / "lib")) packages = lib.path() / "site-packages";
    // site-packages is there already, so the contents of `python` land directly in it, and the
    // whisper package is where find_whisper_python looks.
    fs::copy(fs::path(CORVELLA_SOURCE_DIR) / "tests" / "fakes" / "python", packages, fs::copy_options::recursive);
    if (model) write_file(home / ".cache" / "whisper" / "base.pt", "stand-in");
  }

  // A stand-in listener in sh where find_whisper_python looks.
  void make_sh_python(std::string_view script) {
    fs::path entry = root.path / "data" / "Python" / "sh";
    // An empty whisper folder is enough, because the search for a Python looks at its presence and
    // not at what it holds.
    fs::create_directories(entry / "lib" / "python3.11" / "site-packages" / "whisper");
    fs::create_directories(entry / "bin");
    write_file(entry / "bin" / "python3", "#!/bin/sh\n" + std::string(script));
    fs::permissions(entry / "bin" / "python3", fs::perms::owner_all);
  }

  // A piece sent now, and its answer to come.
  std::future<Result<HeardPiece>> piece(const std::vector<std::int16_t>& samples, bool live) {
    // A test may send a piece without starting anything first: hear_piece starts the listener when
    // none is running.
    return asio::co_spawn(io, hear_piece(voice, io, samples, live), asio::use_future);
  }

  std::vector<std::string> decodes() {
    std::string text = fs::exists(log) ? read_file(log) : "";
    std::vector<std::string> out;
    // Only a line that has its newline counts, so one still being written is left for the next
    // look.
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(text.substr(at, nl - at));
    return out;
  }

  bool decodes_reach(std::size_t n) {
    for (int i = 0; i < 500 && decodes().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return decodes().size() >= n;
  }

  // Members are built in this order: the paths need `root`, and the environment settings need the
  // paths. They are destroyed in reverse, so the settings go before the folder does.
  TempDir root;
  fs::path home = root.path / "home";
  fs::path log = root.path / "decodes.jsonl";
  ScopedEnv data_env{"XDG_DATA_HOME", (root.path / "data").c_str()};
  ScopedEnv home_env{"HOME", home.c_str()};
  ScopedEnv run_env{"XDG_RUNTIME_DIR", (root.path / "run").c_str()};
  ScopedEnv log_env{"CORVELLA_FAKE_WHISPER_LOG", log.c_str()};
  // The tests expect this text without the blanks at its ends, so the trimming is checked too.
  ScopedEnv text_env{"CORVELLA_FAKE_WHISPER_TEXT", " Hello there. "};
  asio::io_context io;
  std::shared_ptr<Voice> voice = std::make_shared<Voice>();
  Heard heard;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io);
  std::vector<std::thread> threads_;
};

TEST(FindWhisperPython, TheFirstQualifyingEntryByNameUnderPythonThenProgramsPython) {
  struct Case {
    std::string name;
    std::vector<std::string> pythons;  // entries with bin/python3 and whisper, below the data folder
    std::vector<std::string> others;   // entries that lack one of the two
    std::string expected;              // below the data folder; empty for none
  } cases[] = {
      {"Python wins", {"Programs/Python/a", "Python/z"}, {}, "Python/z/bin/python3"},
      {"by name", {"Python/b", "Python/a"}, {}, "Python/a/bin/python3"},
      {"only Programs", {"Programs/Python/x"}, {"Python/a"}, "Programs/Python/x/bin/python3"},
      {"none qualifies", {}, {"Python/a"}, ""},
  };
  // In the first case "Programs" sorts before "Python" and "a" before "z", yet Python/z wins: the
  // folder decides first, and the name only within it.
  for (const auto& c : cases) {
    TempDir dir;
    ScopedEnv data("XDG_DATA_HOME", dir.path.c_str());
    for (const auto& p : c.pythons) {
      fs::create_directories(dir.path / p / "bin");
      fs::create_directories(dir.path / p / "lib" / "python3.11" / "site-packages" / "whisper");
      write_file(dir.path / p / "real-python", "");
      fs::create_symlink(dir.path / p / "real-python", dir.path / p / "bin" / "python3");  // followed
    }
    // Two ways to fall short: an entry with python3 but numpy where whisper should be, and
    // "broken", which has whisper but a python3 that links to nothing.
    for (const auto& p : c.others) {
      fs::create_directories(dir.path / p / "bin");
      write_file(dir.path / p / "bin" / "python3", "");
      fs::create_directories(dir.path / p / "lib" / "python3.11" / "site-packages" / "numpy");
      fs::create_directories(dir.path / "Python" / "broken" / "lib" / "python3.11" / "site-packages" / "whisper");
      fs::create_directories(dir.path / "Python" / "broken" / "bin");
      fs::create_symlink(dir.path / "nowhere", dir.path / "Python" / "broken" / "bin" / "python3");
    }
    auto found = find_whisper_python();
    EXPECT_EQ(found ? found->string() : "", c.expected.empty() ? "" : (dir.path / c.expected).string()) << c.name;
  }
  // The data folder: XDG_DATA_HOME when it is a full path, else HOME's; neither: no Python at all.
  TempDir dir;
  fs::create_directories(dir.path / ".local/share/Python/w/bin");
  fs::create_directories(dir.path / ".local/share/Python/w/lib/python3.12/site-packages/whisper");
  write_file(dir.path / ".local/share/Python/w/bin/python3", "");
  // A relative XDG_DATA_HOME is passed over for HOME. The library folder is python3.12 here and
  // python3.11 above, so the search does not hang on one version.
  ScopedEnv home("HOME", dir.path.c_str()), relative("XDG_DATA_HOME", "data");
  EXPECT_EQ(find_whisper_python(), dir.path / ".local/share/Python/w/bin/python3");
  ScopedEnv no_home("HOME", nullptr), no_data("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(find_whisper_python(), std::nullopt);
}

TEST_F(Listener, TwoStartsAtOnceGiveOneListenerThatSaysItIsReady) {
  make_python();
  // Counted beforehand, as this process may already have children; the two starts together must
  // add exactly one.
  auto before = child_processes();
  set_voice_sink(*voice, heard.sink("mode"));
  std::optional<Result<LineProcess>> a, b;
  std::thread other([&] { a = start_whisper(*voice, io); });
  b = start_whisper(*voice, io);
  other.join();
  ASSERT_TRUE(*a && *b) << (*a ? b->error() : a->error());
  EXPECT_EQ((*a)->pid(), (*b)->pid());
  auto after = child_processes();
  EXPECT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(heard.wait_for("ready"), std::vector<std::string>{R"(mode {"ready":true,"card":false})"});
  EXPECT_TRUE(whisper_alive(*voice));
  // The warm-up: one second of silence and one of noise, heard on the processor.
  EXPECT_EQ(decodes(), std::vector<std::string>{R"({"samples": 32000, "fp16": false, "prompt": null})"});
  // A start once it is ready gives the new starter {"ready": true} at once.
  auto turn = start_typing_turn(*voice, io, heard.sink("typing"));
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_EQ(*turn, 1u);
  std::lock_guard hold(heard.lock);
  // Read without waiting, because the line is there when start_typing_turn returns. It has no
  // "card" field, unlike the one the listener says itself.
  EXPECT_EQ(heard.lines.back(), R"(typing {"ready":true})");
}

TEST_F(Listener, TwoLivePiecesSentWhileItDecodesAreSkippedThenHeard) {
  make_python();
  // Set before the first start, since a process gets its environment when it is started. Each
  // decode then takes 0.4 s, time enough to send the other pieces during the first.
  ScopedEnv delay("CORVELLA_FAKE_WHISPER_DELAY", "0.4");
  auto first = piece(spoken_samples(1), false);
  ASSERT_TRUE(decodes_reach(2));  // the warm-up, then the first piece, which is being decoded now
  auto older = piece(spoken_samples(1), true);
  auto newer = piece(spoken_samples(0.5), true);
  auto short_one = piece(spoken_samples(0.2), false);  // under 240 ms: no decode
  auto got = within_seconds([&] { return first.get(); });
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->text, "Hello there.");
  EXPECT_GE(got->ms, 350u);
  auto skipped = within_seconds([&] { return older.get(); });
  EXPECT_EQ(skipped ? "" : skipped.error(), "skipped");
  auto heard_newer = within_seconds([&] { return newer.get(); });
  ASSERT_TRUE(heard_newer) << heard_newer.error();
  EXPECT_EQ(heard_newer->text, "Hello there.");
  auto heard_short = within_seconds([&] { return short_one.get(); });
  ASSERT_TRUE(heard_short) << heard_short.error();
  EXPECT_EQ(heard_short->text, "");
  auto all = decodes();
  // These are the warm-up, the first piece and the newer live one, whose 0.5 s are 8,000 samples.
  // The skipped piece and the short one were never decoded, though each took a piece number.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2], R"({"samples": 8000, "fp16": false, "prompt": null})");
  EXPECT_EQ(voice->next_seg.load(), 4u);
}

TEST_F(Listener, StoppingItDuringAPiecesWaitLeavesItRunningUntilThatPieceIsAnswered) {
  make_python();
  ScopedEnv delay("CORVELLA_FAKE_WHISPER_DELAY", "0.3");
  ASSERT_TRUE(start_typing_turn(*voice, io, heard.sink("typing")));
  auto waiting = piece(spoken_samples(1), false);
  // This gives up the voice's own hold on the process. The waiting call has another, and the
  // process ends only when that one is gone too.
  stop_whisper(*voice);
  auto got = within_seconds([&] { return waiting.get(); });
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->text, "Hello there.");
  // Once the piece's call let it go, the listener ends.
  EXPECT_EQ(heard.wait_for("closed").back(), R"(typing {"closed":true})");
}

TEST_F(Listener, PiecesWaitingWhenItIsKilledAreClosedAndBothSinksHearItTypingFirst) {
  make_python();
  ScopedEnv delay("CORVELLA_FAKE_WHISPER_DELAY", "30");  // the warm-up holds it
  set_voice_sink(*voice, heard.sink("mode"));
  auto turn = start_typing_turn(*voice, io, heard.sink("typing"));
  ASSERT_TRUE(turn) << turn.error();
  std::vector<std::future<Result<HeardPiece>>> pieces;
  for (int i = 0; i < 3; ++i) pieces.push_back(piece(spoken_samples(1), i == 1));
  ASSERT_TRUE(decodes_reach(1));
  pid_t pid;
  {
    // The process is shared with the threads that run `io`, so its pid is read under the lock.
    std::lock_guard hold(voice->lock);
    pid = voice->process->pid();
  }
  ::kill(pid, SIGKILL);
  for (auto& p : pieces) {
    auto got = within_seconds([&] { return p.get(); });
    EXPECT_EQ(got ? "" : got.error(), "Whisper closed");
  }
  // The mode sink is told last, so once its line is there the list is complete. No ready line is
  // in it, as the warm-up never finished.
  EXPECT_EQ(heard.wait_for(R"(mode {"closed")"),
            (std::vector<std::string>{R"(typing {"closed":true})", R"(mode {"closed":true})"}));
  EXPECT_FALSE(whisper_alive(*voice));
}

TEST_F(Listener, AFailedStartReachesBothSinksThenTheClose) {
  struct Case {
    bool numpy;
    std::string error;
  } cases[] = {
      {true, R"({"error":"RuntimeError: Whisper has no model on this computer"})"},
      {false, R"({"error":"ModuleNotFoundError: No module named 'numpy'"})"},
  };
  set_voice_sink(*voice, heard.sink("mode"));
  for (const auto& c : cases) {
    // Neither round has a model, but without numpy the import fails first, so that is the error
    // reported.
    make_python(false, c.numpy);
    heard.clear();
    auto turn = start_typing_turn(*voice, io, heard.sink("typing"));
    ASSERT_TRUE(turn) << turn.error();
    // The two orders differ: an error goes to the mode sink first, a close to the typing sink
    // first.
    EXPECT_EQ(heard.wait_for(R"(mode {"closed")"),
              (std::vector<std::string>{"mode " + c.error, "typing " + c.error, R"(typing {"closed":true})",
                                        R"(mode {"closed":true})"}));
  }
  // The next start is a new listener.
  pid_t old_pid;
  {
    std::lock_guard hold(voice->lock);
    // The ended process is still recorded after its close, so the next start has to notice that it
    // is dead and replace it instead of handing it out again.
    old_pid = voice->process->pid();
  }
  auto again = start_whisper(*voice, io);
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(again->pid(), old_pid);
}

TEST_F(Listener, TheCardIsUsedForTheLargeModelWithEnoughFreeMemory) {
  make_python();
  write_file(home / ".cache" / "whisper" / "large-v3-turbo.pt", R"({"dims": {"n_mels": 128}, "model_state_dict": {}})");
  struct Case {
    const char* free;
    std::string ready, decode;
  } cases[] = {
      {"3e9", R"({"ready":true,"card":true})", R"({"samples": 32000, "fp16": true, "prompt": null})"},
      {"2.5e9", R"({"ready":true,"card":false})", R"({"samples": 32000, "fp16": false, "prompt": null})"},
  };
  // The border lies somewhere between the two amounts: with 3e9 free the card is used and fp16 is
  // on, with 2.5e9 both are off.
  for (const auto& c : cases) {
    ScopedEnv free("CORVELLA_FAKE_CARD_FREE", c.free);
    fs::remove(log);
    auto turn = start_typing_turn(*voice, io, heard.sink("typing"));
    ASSERT_TRUE(turn) << turn.error();
    EXPECT_EQ(heard.wait_for("ready"), std::vector<std::string>{"typing " + c.ready}) << c.free;
    EXPECT_EQ(decodes(), std::vector<std::string>{c.decode}) << c.free;
    stop_whisper(*voice);
    // Without this wait the close could arrive during the next round and spoil its exact list of
    // lines.
    heard.wait_for("closed");
    heard.clear();
  }
}

TEST_F(Listener, TheIdleTimerStopsItUnlessATurnBeganOrVoiceModeListens) {
  make_python();
  voice->idle_after = 300ms;
  struct Case {
    std::string name;
    bool new_turn, in_use, stops;
  } cases[] = {
      {"idle", false, false, true},
      {"a turn began", true, false, false},
      {"voice mode listens", false, true, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(start_typing_turn(*voice, io, heard.sink("typing")));
    heard.wait_for("ready");
    voice->in_use = c.in_use;
    voice_end_turn(voice, io);
    // The new turn begins before the 300 ms of the ended one are over, so the timer set for the
    // old turn must leave the listener alone.
    if (c.new_turn) {
      ASSERT_TRUE(start_typing_turn(*voice, io, heard.sink("typing")));
    }
    // In the two rounds where the listener must live, this wait runs its full 1,500 ms, five times
    // the idle time, and the last line is still a ready one.
    auto lines = heard.wait_for("closed", 1500ms);
    EXPECT_EQ(lines.back() == R"(typing {"closed":true})", c.stops) << c.name;
    {
      std::lock_guard hold(voice->lock);
      EXPECT_EQ(voice->process.has_value(), !c.stops) << c.name;
      // Ends a listener that was rightly kept, so that the next round starts a new one. After the
      // idle round nothing is left to drop, and the wait for "closed" returns at once.
      voice->process.reset();
    }
    voice->in_use = false;
    heard.wait_for("closed");
    heard.clear();
  }
}

TEST_F(Listener, NoPythonFailsWithoutTakingAPieceNumber) {
  auto started = start_whisper(*voice, io);
  EXPECT_EQ(started ? "" : started.error(), whisper_missing_text);
  auto got = within_seconds([&] { return piece(spoken_samples(1), false).get(); });
  EXPECT_EQ(got ? "" : got.error(), whisper_missing_text);
  // The search for a Python fails before a number is taken, so the count stays at zero and the
  // first piece of a later listener would get 1.
  EXPECT_EQ(voice->next_seg.load(), 0u);
  auto turn = start_typing_turn(*voice, io, heard.sink("typing"));
  EXPECT_EQ(turn ? "" : turn.error(), whisper_missing_text);
}

// A listener that says things the real script never does: a line that is no JSON, an answer for a piece
// nobody waits for, and an answer after its caller gave up.
TEST_F(Listener, StrayAndLateLinesAreDropped) {
  // Piece 1 is answered after 0.4 s from a subshell in the background, which leaves the loop free
  // to answer piece 2 meanwhile. Piece 9 was never sent.
  make_sh_python(R"(echo 'not json'
echo '{"ready": true, "card": false}'
while read -r line; do
  case "$line" in
    *'"seg":1,'*) (sleep 0.4; echo '{"seg": 9, "text": "nobody"}'; echo '{"seg": 1, "text": "late", "ms": 5}') & ;;
    *'"seg":2,'*) echo '{"seg": 2, "text": "on time", "ms": 7}' ;;
  esac
done
)");
  voice->piece_limit = 200ms;
  ASSERT_TRUE(start_typing_turn(*voice, io, heard.sink("typing")));
  auto late = within_seconds([&] { return piece(spoken_samples(1), false).get(); });
  EXPECT_EQ(late ? "" : late.error(), "Whisper took too long");
  auto next = within_seconds([&] { return piece(spoken_samples(1), false).get(); });
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->text, "on time");
  EXPECT_EQ(next->ms, 7u);
  // Piece 1 gave up after 200 ms, so this sleep lasts until at least 600 ms after it was sent,
  // past the 400 ms its answer takes.
  std::this_thread::sleep_for(400ms);  // the late answers come meanwhile
  // Only the ready line (and the one of the start, when it came that late) reached the sink.
  std::lock_guard hold(heard.lock);
  EXPECT_EQ(heard.lines.at(0), R"(typing {"ready":true,"card":false})");
  for (const auto& line : heard.lines) EXPECT_TRUE(line.starts_with(R"(typing {"ready":true)")) << line;
}

// A listener that never answers: each wait that gives up gives its piece's place up too.
TEST_F(Listener, AWaitThatGivesUpFreesItsPlace) {
  make_sh_python(R"(echo '{"ready": true, "card": false}'
while read -r line; do :; done
)");
  voice->piece_limit = 100ms;
  ASSERT_TRUE(start_typing_turn(*voice, io, heard.sink("typing")));
  for (int i = 0; i < 3; ++i) {
    auto late = within_seconds([&] { return piece(spoken_samples(1), false).get(); });
    EXPECT_EQ(late ? "" : late.error(), "Whisper took too long");
  }
  // The places are shared with the calls that wait, so they have a lock of their own. One left
  // behind by each wait would show as 3 here.
  std::lock_guard hold(voice->waiting->lock);
  EXPECT_TRUE(voice->waiting->slots.empty()) << voice->waiting->slots.size() << " places still taken";
}

TEST_F(Listener, APythonThatEndsAtOnceClosesAndItsPiecesFail) {
  make_sh_python("echo 'Fatal Python error: broken' >&2; exit 1\n");
  ASSERT_TRUE(start_typing_turn(*voice, io, heard.sink("typing")));
  auto got = within_seconds([&] { return piece(spoken_samples(1), false).get(); });
  EXPECT_TRUE(!got && (got.error() == "Whisper closed" || got.error() == whisper_missing_text))
      << (got ? got->text : got.error());
  auto lines = heard.wait_for("closed");
  ASSERT_FALSE(lines.empty());
  // The piece may have started another listener that ended the same way, so the number of lines is
  // left open. Each must be a close: what was written to stderr does not reach the sink.
  for (const auto& line : lines) EXPECT_EQ(line, R"(typing {"closed":true})");
}

// The sound of one voice_hear reaches the shared listener only as base64 of whole samples, 64 KiB at most;
// what is refused is said, so that no sender loses words without knowing.
TEST_F(Listener, OnlyWellFormedSoundOfBoundedSizeIsPassedOn) {
  // Sends back each line it reads inside "got", so the sink shows exactly what was passed on. It
  // never says it is ready, and the sound goes through all the same.
  make_sh_python("while read -r line; do echo \"{\\\"got\\\": $line}\"; done\n");
  ASSERT_TRUE(start_typing_turn(*voice, io, heard.sink("typing")));
  const std::string two_bytes = base64_encode("ab"), most = base64_encode(std::string(64 * 1024, 'x'));
  // A sample is two bytes, so "ab" is one and "abc" is one and a half. 64 KiB are 32,768 samples,
  // about two seconds; the case with 2 bytes more adds one whole sample, so only its size can be
  // refused.
  const std::pair<std::string, std::string> cases[] = {
      {two_bytes, ""},
      {base64_encode("abc"), unusable_sound_text},
      {"not base64!", unusable_sound_text},
      {most, ""},
      {base64_encode(std::string(64 * 1024 + 2, 'x')), too_much_sound_text},
      {base64_encode(std::string(200 * 1024, 'x')), too_much_sound_text},
      {"", unusable_sound_text},
  };
  for (const auto& [audio, refusal] : cases) {
    auto sent = voice_send_audio(*voice, audio);
    EXPECT_EQ(sent ? "" : sent.error(), refusal) << audio.size();
  }
  voice_end_turn(voice, io);
  // The end is sent last, so once it is back the earlier lines are too. The five refused sounds
  // left no line: the four are the clear from the start, the two accepted sounds and the end.
  auto lines = heard.wait_for("end");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], R"(typing {"got":{"clear":1}})");
  EXPECT_EQ(lines[1], R"(typing {"got":{"audio":")" + two_bytes + R"("}})");
  EXPECT_EQ(lines[2], R"(typing {"got":{"audio":")" + most + R"("}})");
  EXPECT_EQ(lines[3], R"(typing {"got":{"end":true}})");
}

}  // namespace
