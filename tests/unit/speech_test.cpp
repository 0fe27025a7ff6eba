// The speech queue and its speaker thread, with voices of the test's own in a hidden run (lines timed and
// listed, never played): the order of waiting lines, hushes before and during a line, line lengths, the
// records, the reports of Buzz lines, and word timing.
#include "voice/speech.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <fstream>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/system_voice.h"
#include "test_support.h"
#include "util/json.h"

namespace corvella::voice {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// A voice whose lines wait at the gate while it is closed; its sound, at 1000 samples a second, is
// `loud` samples of 3000 and then `quiet` samples of 100.
struct GatedVoice {
  // Guards the members below, which the test and the speaker thread both use.
  std::mutex lock;
  std::condition_variable changed;
  bool open = true;
  int waiting = 0;
  // Texts in the order in which their sound was finished; a line still held at the gate is not in
  // it yet.
  std::vector<std::string> made;

  void close() {
    std::lock_guard hold(lock);
    open = false;
  }
  void release() {
    {
      std::lock_guard hold(lock);
      open = true;
    }
    changed.notify_all();
  }
  // Until a line waits at the closed gate.
  bool line_waits() {
    // Returns false after five seconds, so a line that never arrives fails the test instead of
    // hanging it.
    std::unique_lock hold(lock);
    return changed.wait_for(hold, 5s, [&] { return waiting > 0; });
  }
  // Gives what the speaker thread wants: a function that starts the voice, which in turn gives the
  // one that makes sounds. Both keep a pointer to this object, so it has to outlive their use; the
  // tests declare it before the speech state.
  StartVoice starter(std::size_t loud = 1000, std::size_t quiet = 0) {
    return [this, loud, quiet]() -> Result<MakeSound> {
      return MakeSound([this, loud, quiet](std::string_view text) -> Result<VoiceSound> {
        std::unique_lock hold(lock);
        ++waiting;
        // One condition variable serves both directions: this wakes the test in line_waits, and
        // release wakes the line below. The wait gives up the lock meanwhile, without which
        // release could never get in.
        changed.notify_all();
        changed.wait(hold, [&] { return open; });
        --waiting;
        made.emplace_back(text);
        VoiceSound s;
        // At this rate one sample lasts one millisecond, so sample counts can be read as times.
        s.rate = 1000;
        s.samples.assign(loud, 3000);
        s.samples.insert(s.samples.end(), quiet, 100);
        return s;
      });
    };
  }
};

// The flag is set before any line is queued, so the speaker thread finds it from its first line
// on.
std::shared_ptr<SpeechState> hidden_state(bool no_voice = false) {
  auto s = std::make_shared<SpeechState>(no_voice);
  s->hidden = true;
  return s;
}

// Collects reports under its own lock, as they arrive while the test is reading. The callback
// points back to this object, which must therefore live as long as the state can report.
struct Reports {
  std::mutex lock;
  std::vector<SpeechReport> got;
  ProgressCallback callback() {
    return [this](const SpeechReport& r) {
      std::lock_guard hold(lock);
      got.push_back(r);
    };
  }
  std::vector<SpeechReport> all() {
    std::lock_guard hold(lock);
    return got;
  }
};

// A copy of the queue taken under its lock. The line being made or played has already left the
// queue and is not in it.
std::vector<std::pair<std::string, int>> waiting(SpeechState& s) {
  std::lock_guard hold(s.queue_lock);
  std::vector<std::pair<std::string, int>> out;
  for (const auto& l : s.queue) out.emplace_back(l.text, l.kind);
  return out;
}

// With no room for the speaker thread a line is refused with a sentence instead of ending the program,
// and once there is room again the next line starts it. In a child, where the address space is cut.
TEST(SpeechQueue, NoRoomForTheSpeakerThreadIsASentence) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory needs the address space";
#endif
  // The limit would hit the whole test program, so it is set in a child that can be thrown away.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto s = hidden_state();
    std::size_t pages = 0;
    // The first number in statm is the size of the address space in pages.
    std::ifstream("/proc/self/statm") >> pages;
    rlimit was{};
    getrlimit(RLIMIT_AS, &was);
    // Two MiB above what is in use now: enough for small allocations, too little for the stack of
    // a thread at the usual size. The hard limit is left alone, or the soft one could not be
    // raised again afterwards.
    const rlimit tight{pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + (std::size_t{2} << 20), was.rlim_max};
    if (setrlimit(RLIMIT_AS, &tight) != 0) _exit(2);
    auto refused = queue_speech(s, "first", 0);
    // The refused line must not stay in the queue either, or it would be spoken late, once a
    // thread does start.
    const bool said = !refused && refused.error() == no_speaker_thread_text && waiting(*s).empty();
    setrlimit(RLIMIT_AS, &was);
    const bool again = queue_speech(s, "second", 0).has_value() && s->thread_started.load();
    // _exit leaves at once, without the cleanup and output of the copied test program. The codes
    // tell the failures apart: 2 no limit could be set, 3 the refusal was wrong, 4 the second line
    // did not start the thread.
    _exit(said ? (again ? 0 : 4) : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SpeechQueue, ProgressLinesGiveWayWhileALinePlays) {
  GatedVoice voice;
  voice.close();
  auto s = hidden_state();
  // The thread is started by hand, with the test's voice, before the first line; queue_speech
  // would otherwise start it with the system voice.
  ensure_speaker_thread(s, voice.starter(100));
  queue_speech(s, " \t\n", 0);
  EXPECT_EQ(s->line_count.load(), 0u);  // blank: no line, no id
  EXPECT_FALSE(speech_playing(*s));
  queue_speech(s, "  first line  ", 0);
  // Only once this line has left the queue do the next ones pile up behind it in a known way.
  ASSERT_TRUE(voice.line_waits());
  queue_speech(s, "step one", 1);
  queue_speech(s, "ordinary", 0);
  queue_speech(s, "step two", 1);
  queue_speech(s, "full buzz line", 2);
  queue_speech(s, "step three", 1);
  // Kind 1 marks progress. Of three such lines only the newest still waits, while the lines of the
  // other kinds keep their places.
  EXPECT_EQ(waiting(*s), (std::vector<std::pair<std::string, int>>{
                             {"ordinary", 0}, {"full buzz line", 2}, {"step three", 1}}));
  EXPECT_TRUE(speech_playing(*s));
  // Dropped lines keep their numbers: six lines were accepted, the blank one not counted, so the
  // last has id 6.
  EXPECT_EQ(s->line_count.load(), 6u);
  {
    std::lock_guard hold(s->queue_lock);
    EXPECT_EQ(s->queue.back().id, 6u);
  }
  voice.release();
  ASSERT_TRUE(eventually([&] { return !speech_playing(*s); }, 10s));
  // Read without the voice's lock, which is possible because the speaker thread has nothing left
  // to do.
  EXPECT_EQ(voice.made, (std::vector<std::string>{"first line", "ordinary", "full buzz line", "step three"}));
  auto records = spoken_records(*s);
  ASSERT_EQ(records.size(), 4u);
  const auto& first = records[0].as_object();
  std::vector<std::string> keys;
  for (const auto& kv : first) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"text", "ms", "played", "cut", "at", "voice", "buzz", "firstMs"}));
  EXPECT_EQ(first.at("text"), "first line");
  EXPECT_EQ(first.at("ms").to_number<double>(), 100);
  // Never shorter than the sound itself; the half second on top allows for a busy machine.
  EXPECT_GE(first.at("played").to_number<double>(), 100);
  EXPECT_LT(first.at("played").to_number<double>(), 600);
  EXPECT_EQ(first.at("cut"), false);
  EXPECT_EQ(first.at("voice"), "windows");
  EXPECT_EQ(first.at("buzz"), false);
  // Milliseconds since 1970; a time in seconds would be a thousand times smaller and fail.
  EXPECT_GT(first.at("at").to_number<double>(), 1.7e12);
  EXPECT_EQ(records[2].as_object().at("buzz"), true);
  // The ordinary line waited for the whole first line.
  EXPECT_GE(records[1].as_object().at("firstMs").to_number<double>(), 100);
  EXPECT_TRUE(last_speech_end(*s).has_value());
}

TEST(SpeechQueue, AHushWhileASoundIsMadeDropsItUnheard) {
  GatedVoice voice;
  voice.close();
  Reports reports;
  auto s = hidden_state();
  set_progress_callback(*s, reports.callback());
  ensure_speaker_thread(s, voice.starter());
  queue_speech(s, "being made", 2);
  ASSERT_TRUE(voice.line_waits());
  queue_speech(s, "behind it", 0);
  hush_speech(*s);
  // The waiting line is gone as soon as hush_speech returns, while the sound in the making goes on
  // until the gate opens.
  EXPECT_TRUE(waiting(*s).empty());
  voice.release();
  ASSERT_TRUE(eventually([&] { return !speech_playing(*s); }));
  // Kind 2 would normally be reported and listed, so both being empty shows that the finished
  // sound was thrown away.
  EXPECT_TRUE(spoken_records(*s).empty());
  EXPECT_TRUE(reports.all().empty());
  EXPECT_EQ(voice.made, std::vector<std::string>{"being made"});
}

TEST(SpeechQueue, AHushWhileALinePlaysCutsItAtOnce) {
  GatedVoice voice;
  Reports reports;
  auto s = hidden_state();
  set_progress_callback(*s, reports.callback());
  ensure_speaker_thread(s, voice.starter(1000, 2000));
  queue_speech(s, "a long line", 0);  // not Buzz's: plays its quiet tail and reports nothing
  // The record is there as soon as the line starts, long before its three seconds are over, which
  // gives the test a moment to hush it.
  ASSERT_TRUE(eventually([&] { return spoken_records(*s).size() == 1; }));
  EXPECT_EQ(spoken_records(*s)[0].as_object().at("ms").to_number<double>(), 3000);
  hush_speech(*s);
  // One second is far less than what was left to play, so running out by itself cannot pass for a
  // cut.
  ASSERT_TRUE(eventually([&] { return !speech_playing(*s); }, 1s));

  queue_speech(s, "Buzz says hi", 2);  // Buzz's: at most 0.15 s of its quiet tail stays
  // The count of one also proves that the first line, which was playing before, reported nothing.
  ASSERT_TRUE(eventually([&] { return reports.all().size() == 1; }));
  auto hushed = std::chrono::steady_clock::now();
  hush_speech(*s);
  ASSERT_TRUE(eventually([&] { return reports.all().size() == 2; }, 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - hushed, 200ms);
  auto got = reports.all();
  const auto& start = std::get<SpeechStart>(got[0]);
  EXPECT_EQ(start.id, 2u);
  EXPECT_EQ(start.text, "Buzz says hi");
  // The last loud sample is number 999, and 150 samples of the quiet part may follow it: 1149 ms
  // instead of the full 3000.
  EXPECT_EQ(start.ms, 999u + 150u);
  ASSERT_EQ(start.words.size(), 3u);
  EXPECT_EQ(start.words[0].word, "Buzz");
  EXPECT_EQ(start.words[0].at, 0u);
  const auto& end = std::get<SpeechEnd>(got[1]);
  EXPECT_EQ(end.id, 2u);
  EXPECT_TRUE(end.cut);
  auto records = spoken_records(*s);
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r.as_object().at("cut"), true);
    // The time really played, not the planned length; both lines were stopped early.
    EXPECT_LT(r.as_object().at("played").to_number<double>(), 900);
  }
}

TEST(SpeechQueue, LinesWithoutAVoiceAreTimedByTheirLength) {
  // Two outputs, so that both lines are listed at once.
  auto ten = hidden_state(true), twenty = hidden_state(true);
  // Shows that the missing voice alone decides, as this state is not marked hidden.
  twenty->hidden = false;  // without a voice nothing is ever played, hidden or not
  queue_speech(ten, "0123456789", 0);
  queue_speech(twenty, "Ünïcödé characters!!", 1);
  ASSERT_TRUE(
      eventually([&] { return spoken_records(*ten).size() == 1 && spoken_records(*twenty).size() == 1; }));
  // The objects are copied, because the lists they come from are gone at the end of the statement.
  auto a = spoken_records(*ten)[0].as_object(), b = spoken_records(*twenty)[0].as_object();
  // 350 + 62 × 10 would be 970, so the lower bound of one second applies.
  EXPECT_EQ(a.at("ms").to_number<double>(), 1000);
  // Counted in characters, not bytes: the accented letters take two bytes each and would make the
  // line longer.
  EXPECT_EQ(b.at("ms").to_number<double>(), 1590);  // 350 + 62 × 20 characters
  EXPECT_EQ(a.at("voice"), "none");
  EXPECT_EQ(b.at("buzz"), true);
  hush_speech(*ten);
  hush_speech(*twenty);
}

TEST(SpeechQueue, AHiddenRunListsTheSystemVoicesLinesWithTheirRealLength) {
  auto s = hidden_state();
  // No voice was handed over first, so the line starts the thread with the system voice.
  queue_speech(s, "Hello Bee!", 0);
  auto voice = platform::start_windows_voice();
  ASSERT_TRUE(voice) << voice.error();
  // The same words made a second time by the test, to have a length to compare the record with.
  auto line = platform::windows_sound(*voice, "Hello Bee!");
  ASSERT_TRUE(line) << line.error();
  ASSERT_TRUE(eventually([&] { return !speech_playing(*s); }, 10s));
  auto records = spoken_records(*s);
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0].as_object();
  double ms = r.at("ms").to_number<double>();
  EXPECT_NEAR(ms, line->samples.size() * 1000.0 / line->rate, 50);  // two makings of a line differ a little
  EXPECT_GE(r.at("played").to_number<double>(), ms);
  EXPECT_LT(r.at("played").to_number<double>(), ms + 300);
  EXPECT_EQ(r.at("cut"), false);
  EXPECT_EQ(r.at("voice"), "windows");
}

TEST(SpeechQueue, AVoiceThatCannotSpeakListsItsText) {
  auto s = hidden_state();
  ensure_speaker_thread(s, []() -> Result<MakeSound> { return fail("Speech did not start: no data"); });
  queue_speech(s, "hello", 0);
  ASSERT_TRUE(eventually([&] { return !speech_playing(*s) && !spoken_records(*s).empty(); }));
  // The record holds the text and the reason, with no times, since nothing was made.
  EXPECT_EQ(to_json(spoken_records(*s)[0]), R"({"text":"hello","error":"Speech did not start: no data"})");
}

TEST(SpeechQueue, NoSpeakersListsTheFailureAndTheNextLineTriesAgain) {
  test::TempDir dir;
  // ALSA's default device points to a sound card that does not exist, and the sound server's
  // socket below is missing too, so both ways to the speakers are closed on any machine.
  test::write_file(dir.path / "asound.conf", "pcm.!default { type hw card 99 }\n");
  test::ScopedEnv pulse("PULSE_SERVER", ("unix:" + (dir.path / "none").string()).c_str());
  test::ScopedEnv alsa("ALSA_CONFIG_PATH", (dir.path / "asound.conf").c_str());
  GatedVoice voice;
  // Not hidden, so the line really has to open the speakers.
  auto s = std::make_shared<SpeechState>();
  ensure_speaker_thread(s, voice.starter(10));
  queue_speech(s, "one", 0);
  ASSERT_TRUE(eventually([&] { return spoken_records(*s).size() == 1; }));
  queue_speech(s, "two", 0);
  ASSERT_TRUE(eventually([&] { return spoken_records(*s).size() == 2; }));
  for (const auto& r : spoken_records(*s)) EXPECT_EQ(to_json(r), R"({"error":"No speakers were found"})");
  // Both sounds were made before the speakers were found missing, and the first failure did not
  // keep the second line from trying.
  EXPECT_EQ(voice.made, (std::vector<std::string>{"one", "two"}));
}

TEST(SpeechQueue, WithoutASoundServerALSAsDefaultDevicePlaysTheLine) {
  test::TempDir dir;
  const auto played = dir.path / "played.raw";
  // The default device passes its sound to a null device and writes a copy to the file, so the
  // test can read what would have been heard.
  test::write_file(dir.path / "asound.conf", "pcm.!default { type file slave.pcm { type null } file \"" +
                                                 played.string() + "\" format \"raw\" }\n");
  test::ScopedEnv pulse("PULSE_SERVER", ("unix:" + (dir.path / "none").string()).c_str());
  test::ScopedEnv alsa("ALSA_CONFIG_PATH", (dir.path / "asound.conf").c_str());
  GatedVoice voice;
  auto s = std::make_shared<SpeechState>();
  ensure_speaker_thread(s, voice.starter(100));  // 0.1 s of 3000 at 1000 a second
  queue_speech(s, "tone", 0);
  // 4800 frames at 48 kHz, 3000 ÷ 32768 × 32767 cut towards zero in both channels, silence around them;
  // the file has all of it once the idle speakers close.
  auto count = [&] {
    std::string bytes = test::read_file(played);
    std::size_t loud = 0, other = 0;
    // One frame is two samples of two bytes. A half-written frame at the end is passed over, since
    // the file may still be growing.
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
      std::int16_t l, r;
      // Copied out bytewise, as a string's data need not be aligned for 16 bit numbers.
      std::memcpy(&l, bytes.data() + at, 2);
      std::memcpy(&r, bytes.data() + at + 2, 2);
      // 3000 ÷ 32768 × 32767 is 2999.9. A frame that is neither this nor silence, such as one with
      // a single channel filled, goes to the other count.
      if (l == 2999 && r == 2999)
        ++loud;
      else if (l != 0 || r != 0)
        ++other;
    }
    return std::pair(loud, other);
  };
  EXPECT_TRUE(eventually([&] { return count().first == 4800; }, 6s)) << count().first;
  EXPECT_EQ(count().second, 0u);
  // Lines really played leave no record; lists are kept for hidden runs and for failures.
  EXPECT_TRUE(spoken_records(*s).empty());
}

TEST(WordTimes, MarksAndSpreadByLength) {
  // A mark is a UTF-16 offset and a time. Words without one share the time between their
  // neighbours by length plus two: "one two three" weigh 5, 5 and 7, so "two" starts 5/17 into the
  // 800 ms, at 335, and "three" at 570. Without a later mark the line's end closes the span: "and"
  // comes 6/16 into the 400 ms after 300, at 450. A mark inside a word counts for it, so "lead"
  // takes 300 from offset 4.
  struct Case {
    const char* text;
    std::vector<WordMark> marks;
    std::uint32_t ms;
    std::vector<std::pair<std::string, std::uint32_t>> words;
  } cases[] = {
      {"ab cd", {}, 1000, {{"ab", 0}, {"cd", 500}}},
      {"ab cd", {{3, 5000}}, 1000, {{"ab", 0}, {"cd", 1000}}},  // a mark past the end: the line's length
      {"one two three four",
       {{0, 100}, {14, 900}},
       1200,
       {{"one", 100}, {"two", 100 + 800 * 5 / 17}, {"three", 100 + 800 * 10 / 17}, {"four", 900}}},
      {"the 🐝 buzzes", {{0, 0}, {4, 200}, {7, 400}}, 600, {{"the", 0}, {"🐝", 200}, {"buzzes", 400}}},
      {"  lead  and\ttab ",
       {{1, 50}, {4, 300}},
       700,
       {{"lead", 300}, {"and", 300 + 400 * 6 / 16}, {"tab", 300 + 400 * 11 / 16}}},
      {"later first", {{6, 400}, {0, 700}}, 800, {{"later", 700}, {"first", 400}}},  // b < a spreads nothing
      {"", {}, 100, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::uint32_t>> got;
    for (const auto& w : word_times(c.text, c.marks, c.ms)) got.emplace_back(w.word, w.at);
    EXPECT_EQ(got, c.words) << c.text;
  }
}

}  // namespace
}  // namespace corvella::voice
