// Buzz's second voice from the program's side: the real script under Debian's Python in a virtual
// environment with the stand-in torch and kokoro packages of tests/fakes/python, and a few stand-ins
// written in sh for what the real script never does (answers out of order, garbage).
#include "voice/kokoro.h"

#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "test_support.h"

using namespace corvella;
using namespace corvella::voice;
using namespace corvella::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path debian_python = "/usr/bin/python3";

// The failure text, empty for a sound.
std::string failure_of(const Result<VoiceSound>& sound) { return sound ? "" : sound.error(); }

// Each test has its own HOME, so only an environment that the test makes can be found. The test
// body blocks in kokoro_sound and eventually, so two other threads run the io context meanwhile.
class SecondVoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    become_subreaper();
    fs::create_directories(home);
    ::mkdir((root.path / "run").c_str(), 0700);
    // io.run() does not return while idle, because work_ counts as pending work until TearDown
    // drops it.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
  }

  // The order matters: the process is ended while the io threads still run, so that its end can be
  // handled. Then the guard is dropped, the context stopped and each thread joined, since
  // destroying a joinable std::thread ends the program.
  void TearDown() override {
    start_kokoro(*state, io, false);  // ends the process
    EXPECT_TRUE(eventually([] { return child_processes().empty(); }));
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }

  // The Kokoro environment: a virtual environment of Debian's Python (and its numpy) with the stand-ins.
  void make_environment() {
    std::string make = debian_python.string() + " -m venv --without-pip --system-site-packages " + venv.string();
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    fs::path packages;
    // The folder under lib carries Python's version in its name, so it is read from the disk; a
    // fixed name would break with the next Debian.
    for (const auto& lib : fs::directory_iterator(venv / "lib")) packages = lib.path() / "site-packages";
    for (const char* name : {"torch", "kokoro"})
      fs::copy(fs::path(CORVELLA_SOURCE_DIR) / "tests" / "fakes" / "python" / name, packages / name,
               fs::copy_options::recursive);
  }

  // A stand-in voice in sh where find_kokoro_python looks.
  void make_sh_voice(std::string_view script) {
    // The folders only have to satisfy find_kokoro_python: a bin/python3 and a kokoro folder under
    // a python3 one. The package stays empty because sh runs the script and imports nothing.
    fs::create_directories(venv / "lib" / "python3.11" / "site-packages" / "kokoro");
    fs::create_directories(venv / "bin");
    write_file(venv / "bin" / "python3", "#!/bin/sh\n" + std::string(script));
    fs::permissions(venv / "bin" / "python3", fs::perms::owner_all);
  }

  // Copies the pointer under its lock. The result is null when nothing was started, and it may
  // still be loading, unlike that of ready_second_voice.
  std::shared_ptr<SecondVoice> slot() {
    std::lock_guard hold(state->second_voice_lock);
    return state->second_voice;
  }

  // A timeout is recorded but does not stop the test, and the result is then null, so callers
  // check it before use.
  std::shared_ptr<SecondVoice> start_ready() {
    start_kokoro(*state, io, true);
    EXPECT_TRUE(eventually([&] { return ready_second_voice(*state) != nullptr; }, 10s));
    return ready_second_voice(*state);
  }

  // Members are built in this order, and home, venv and the variables below are made from root, so
  // root comes first.
  TempDir root;
  fs::path home = root.path / "home";
  fs::path venv = home / ".local" / "share" / "corvella" / "kokoro";
  ScopedEnv home_env{"HOME", home.c_str()};
  ScopedEnv run_env{"XDG_RUNTIME_DIR", (root.path / "run").c_str()};
  ScopedEnv card_env{"CORVELLA_FAKE_CARD_FREE", "2e9"};
  asio::io_context io;
  std::shared_ptr<SpeechState> state = std::make_shared<SpeechState>();

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io);
  std::vector<std::thread> threads_;
};

TEST(FindKokoroPython, TheFixedEnvironmentUnderHomeWithAPythonFileAndTheKokoroPackage) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& venv)> make;
    bool found;
  };
  auto python_file = [](const fs::path& v) { put(v / "bin" / "python3", ""); };
  auto package = [](const fs::path& v) { fs::create_directories(v / "lib" / "python3.12" / "site-packages" / "kokoro"); };
  const std::vector<Case> cases = {
      {"both", [&](const fs::path& v) { python_file(v); package(v); }, true},
      {"python a link to a file", [&](const fs::path& v) {
         put(v / "real-python", "");
         fs::create_directories(v / "bin");
         fs::create_symlink(v / "real-python", v / "bin" / "python3");
         package(v);
       }, true},
      {"python a link to nothing", [&](const fs::path& v) {
         // A link counts by what it points to: the one above reaches a file and is found, this one
         // reaches nothing and is not.
         fs::create_directories(v / "bin");
         fs::create_symlink(v / "gone", v / "bin" / "python3");
         package(v);
       }, false},
      {"python a folder", [&](const fs::path& v) { fs::create_directories(v / "bin" / "python3"); package(v); }, false},
      {"no package", [&](const fs::path& v) { python_file(v); }, false},
      {"package a file", [&](const fs::path& v) {
         python_file(v);
         put(v / "lib" / "python3.12" / "site-packages" / "kokoro", "");
       }, false},
      {"package under python2", [&](const fs::path& v) {
         python_file(v);
         fs::create_directories(v / "lib" / "python2.7" / "site-packages" / "kokoro");
       }, false},
  };
  for (const auto& c : cases) {
    TempDir home;
    ScopedEnv home_env{"HOME", home.path.c_str()};
    const fs::path venv = home.path / ".local" / "share" / "corvella" / "kokoro";
    c.make(venv);
    EXPECT_EQ(find_kokoro_python(), c.found ? std::optional(venv / "bin" / "python3") : std::nullopt) << c.name;
  }
  TempDir cwd;
  std::error_code ec;
  // The working folder belongs to the whole process, so it is put back at the end for the tests
  // that follow.
  const fs::path before = fs::current_path();
  fs::current_path(cwd.path);
  // A complete environment is laid under "h" in the working folder, so the relative HOME would
  // lead to it if it were followed. The refusal below can then only come from HOME not being
  // absolute.
  put(cwd.path / "h" / ".local" / "share" / "corvella" / "kokoro" / "bin" / "python3", "");
  fs::create_directories(cwd.path / "h" / ".local" / "share" / "corvella" / "kokoro" / "lib" / "python3.12" /
                         "site-packages" / "kokoro");
  {
    ScopedEnv relative{"HOME", "h"};
    EXPECT_EQ(find_kokoro_python(), std::nullopt) << "a relative HOME";
  }
  {
    ScopedEnv none{"HOME", nullptr};
    EXPECT_EQ(find_kokoro_python(), std::nullopt) << "no HOME";
  }
  fs::current_path(before);
}

TEST(KokoroAnswerSound, SamplesMarksAndRateOrTheFailure) {
  struct Case {
    const char* answer;
    std::string failure;  // empty: a sound
    std::vector<std::int16_t> samples;
    // Also what is expected when the answer has no rate or an unusable one, such as -5.
    std::uint32_t rate = 24000;
    // Pairs of position and milliseconds. Of the six entries in the long row, the negative time,
    // the fractional position, the single number and the string are dropped. [7,120] stays, and
    // [0,4294967396] gives 100 ms, which is 4294967396 less 2^32. Positions need not rise.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> marks;
  };
  // "AQD//wI=" is 01 00 ff ff 02: the odd last byte is left out.
  const std::vector<Case> cases = {
      {R"({"id":1,"pcm":"AQD//wI="})", "", {1, -1}},
      {R"({"id":1,"pcm":"AQD//w==","rate":22050})", "", {1, -1}, 22050},
      {R"({"id":1,"pcm":"AQA=","rate":-5})", "", {1}},
      {R"({"id":1,"pcm":"AQA=","words":[[3,-1],[2.5,100],[7],"x",[7,120],[0,4294967396]]})", "", {1}, 24000,
       {{7, 120}, {0, 100}}},
      {R"({"id":1,"pcm":5})", "The Kokoro voice failed"},
      {R"({"id":1,"error":"ValueError: no"})", "The Kokoro voice failed"},
      {R"({"id":1,"pcm":"AQ=="})", "The Kokoro voice made no sound"},
      {R"({"id":1,"pcm":"","words":[]})", "The Kokoro voice made no sound"},
      {R"({"id":1,"pcm":"AQ!="})", "The Kokoro voice's sound is not base64"},
  };
  for (const auto& c : cases) {
    auto sound = kokoro_answer_sound(parsed(c.answer));
    // A failed result holds no sound, so the row ends here before samples, rate and marks are
    // read.
    if (!c.failure.empty()) {
      EXPECT_EQ(failure_of(sound), c.failure) << c.answer;
      continue;
    }
    ASSERT_TRUE(sound) << c.answer << ": " << sound.error();
    EXPECT_EQ(sound->samples, c.samples) << c.answer;
    EXPECT_EQ(sound->rate, c.rate) << c.answer;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> marks;
    for (const auto& m : sound->marks) marks.emplace_back(m.pos, m.ms);
    EXPECT_EQ(marks, c.marks) << c.answer;
  }
}

TEST_F(SecondVoiceTest, OneProcessForTwoStartsAndANewOneWithIdsFromOneAfterItExited) {
  make_environment();
  start_kokoro(*state, io, true);
  auto loading = slot();
  // The first process is still loading here, and a second start must keep it rather than put
  // another in the slot.
  start_kokoro(*state, io, true);
  EXPECT_EQ(slot(), loading);
  EXPECT_EQ(child_processes().size(), 1u);
  auto voice = start_ready();
  ASSERT_EQ(voice, loading);

  auto sound = kokoro_sound(*voice, "Go go now.");
  ASSERT_TRUE(sound) << sound.error();
  EXPECT_EQ(sound->rate, 24000u);
  EXPECT_EQ(sound->samples.size(), 3u * 2400);
  ASSERT_EQ(sound->marks.size(), 3u);
  // The second word starts after "Go ", at position 3, and is heard once the first word's 100 ms
  // are over.
  EXPECT_EQ(sound->marks[1].pos, 3u);
  EXPECT_EQ(sound->marks[1].ms, 100u);
  // Ids begin at 1 and one request has been sent, so the next is 2.
  EXPECT_EQ(voice->next_id.load(), 2u);

  ::kill(voice->process->pid(), SIGKILL);
  // The end of the process is noticed on an io thread some time after the signal, so the slot is
  // looked at only once closed() says so.
  ASSERT_TRUE(eventually([&] { return voice->process->closed(); }));
  EXPECT_EQ(ready_second_voice(*state), nullptr);
  auto again = start_ready();
  ASSERT_TRUE(again);
  EXPECT_NE(again, voice);
  EXPECT_EQ(again->next_id.load(), 1u);
  EXPECT_TRUE(kokoro_sound(*again, "Hi."));
}

TEST_F(SecondVoiceTest, AStartWithoutTheEnvironmentOrARoomyCardNeverBecomesReady) {
  ::testing::internal::CaptureStderr();
  start_kokoro(*state, io, true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Buzz's second voice: The Kokoro voice is not on this computer\n");
  EXPECT_EQ(slot(), nullptr);
  make_environment();
  // Must be set before the start, since a process takes its environment when it is launched.
  ScopedEnv small{"CORVELLA_FAKE_CARD_FREE", "1e9"};
  start_kokoro(*state, io, true);
  auto voice = slot();
  ASSERT_TRUE(voice);
  // Nobody ends this process: the script gives up by itself, and closed() shows that the test is
  // not just looking too early at a voice still loading.
  ASSERT_TRUE(eventually([&] { return voice->process->closed(); }, 10s));
  EXPECT_FALSE(voice->ready->load());
}

TEST_F(SecondVoiceTest, AnswersOutOfOrderReachTheirOwnRequestsAndGarbageFails) {
  // The script reads two lines before it answers, so both requests are waiting when the answers
  // come: id 2 first, then a line that is not JSON, then id 1. The garbage must not keep id 1 from
  // arriving. The last cat holds the process open until its input closes.
  make_sh_voice(
      "echo '{\"ready\":true}'\nread a\nread b\n"
      "echo '{\"id\":2,\"pcm\":\"AgA=\"}'\necho 'not json'\necho '{\"id\":1,\"pcm\":\"AQA=\",\"rate\":22050}'\n"
      "read c\necho '{\"id\":3,\"pcm\":5}'\nexec cat >/dev/null\n");
  auto voice = start_ready();
  ASSERT_TRUE(voice);
  // Both begin as failures, so the check after the joins passes only if each thread stored a
  // sound.
  Result<VoiceSound> first = fail(""), second = fail("");
  std::thread one([&] { first = kokoro_sound(*voice, "one"); });
  // next_id reaches 2 once the first request has taken id 1. Starting the second thread only then
  // fixes which text gets which id, and so which sample: "AQA=" is 1 and "AgA=" is 2.
  ASSERT_TRUE(eventually([&] { return voice->next_id.load() == 2; }));
  std::thread two([&] { second = kokoro_sound(*voice, "two"); });
  one.join();
  two.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->samples, std::vector<std::int16_t>{1});
  EXPECT_EQ(first->rate, 22050u);
  EXPECT_EQ(second->samples, std::vector<std::int16_t>{2});
  EXPECT_EQ(failure_of(kokoro_sound(*voice, "three")), "The Kokoro voice failed");
}

TEST_F(SecondVoiceTest, ASlowAnswerGivesUpAt900MsAndAKilledScriptFailsTheWaitAtOnce) {
  make_environment();
  auto voice = start_ready();
  ASSERT_TRUE(voice);
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(kokoro_sound(*voice, "[slow] Late.")), "The Kokoro voice took too long");
  auto waited = std::chrono::steady_clock::now() - began;
  // The limit is 900 ms; 20 ms below it and 300 above leave room for timers and a busy machine.
  EXPECT_GE(waited, 880ms);
  EXPECT_LT(waited, 1200ms);
  // The late answer finds no request; the next request gets its own answer.
  auto next = kokoro_sound(*voice, "On time.");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->samples.size(), 2u * 2400);

  voice->limit = 10s;  // only the script's end can end this wait early
  std::thread killer([&] {
    std::this_thread::sleep_for(200ms);
    ::kill(voice->process->pid(), SIGKILL);
  });
  began = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(kokoro_sound(*voice, "[slow] Never.")), "The Kokoro voice took too long");
  // The failure text is the same as for a real timeout, so only the time tells them apart: the
  // kill comes at 200 ms, while the limit is now 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
  killer.join();
}

TEST_F(SecondVoiceTest, BuzzLinesAreTheSecondVoicesAndTheSystemVoiceSpeaksWhenItIsSlow) {
  make_environment();
  ASSERT_TRUE(start_ready());
  state->hidden = true;
  ensure_speaker_thread(state, start_system_voice);
  queue_speech(state, "Hello there.", 2);
  // Waiting for silence as well keeps the first line's playing out of the second line's timing.
  ASSERT_TRUE(eventually([&] { return spoken_records(*state).size() == 1 && !speech_playing(*state); }, 5s));
  queue_speech(state, "[slow] Still here.", 1);
  ASSERT_TRUE(eventually([&] { return spoken_records(*state).size() == 2; }, 5s));
  queue_speech(state, "Not Buzz.", 0);
  ASSERT_TRUE(eventually([&] { return spoken_records(*state).size() == 3; }, 5s));
  auto records = spoken_records(*state);
  EXPECT_EQ(records[0].at("voice"), "kokoro");
  EXPECT_EQ(records[0].at("ms"), 200);  // two words of the stand-in
  // The records call the system voice "windows", here too, where espeak-ng speaks.
  EXPECT_EQ(records[1].at("voice"), "windows");
  // The second voice had its 900 ms; espeak-ng then made the line at once.
  EXPECT_GE(records[1].at("firstMs").to_number<double>(), 880);
  EXPECT_LT(records[1].at("firstMs").to_number<double>(), 1250);
  EXPECT_EQ(records[2].at("voice"), "windows");
}

TEST_F(SecondVoiceTest, AWakeUpGoesOnlyToAReadyOpenProcess) {
  const fs::path log = root.path / "input.jsonl";
  const fs::path gate = root.path / "gate";
  // The gate file holds the script in its loading state for as long as the test needs. exec puts
  // cat in the shell's place under the same pid, so the SIGKILL below reaches the process that
  // holds the pipe.
  make_sh_voice("while [ ! -e '" + gate.string() + "' ]; do sleep 0.02; done\necho '{\"ready\":true}'\nexec cat > '" +
                log.string() + "'\n");
  start_kokoro(*state, io, true);
  auto voice = slot();
  ASSERT_TRUE(voice);
  // Anything sent now would wait in the pipe and be copied to the log by cat later. The log must
  // end up with exactly one wake line, so this call has to send nothing.
  wake_second_voice(*state);  // still loading
  write_file(gate, "");
  ASSERT_TRUE(eventually([&] { return voice->ready->load(); }));
  wake_second_voice(*state);
  // The shell creates the log only after it has said it is ready, so the file may not be there
  // yet.
  ASSERT_TRUE(eventually([&] { return fs::exists(log) && read_file(log) == "{\"wake\":true}\n"; }));
  ::kill(voice->process->pid(), SIGKILL);
  ASSERT_TRUE(eventually([&] { return voice->process->closed(); }));
  EXPECT_FALSE(voice->ready->load());
  EXPECT_EQ(ready_second_voice(*state), nullptr);  // which wake_second_voice asks first
}

}  // namespace
