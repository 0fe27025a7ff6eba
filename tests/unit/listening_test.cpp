#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/application.h"
#include "core/runtime.h"
#include "core/shell.h"
#include "page_calls.h"
#include "test_support.h"
#include "util/time.h"
#include "voice/heard_pieces.h"
#include "voice/listening.h"
#include "voice/segmenter.h"
#include "voice/test_hooks.h"
#include "voice/voice.h"
#include "voice/voice_mode.h"

using namespace corvella;
using namespace corvella::voice;
using namespace std::chrono_literals;

namespace {

// A frame whose samples alternate between +a and -a: its level is a / 32768.
std::vector<std::int16_t> frame(int a) {
  std::vector<std::int16_t> f(frame_samples);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::int16_t>(i % 2 ? -a : a);
  return f;
}

constexpr int hush = 30;     // the room: level 0.0009
constexpr int voiced = 197;  // above the voiced line (0.005), below the loud one (0.008)
constexpr int loud = 6000;

struct Stretch {
  int frames;
  int amplitude;  // -1: frames of no samples
};

const char* kind_name(SegKind k) {
  switch (k) {
    case SegKind::Started: return "Started";
    case SegKind::Live: return "Live";
    case SegKind::Early: return "Early";
    case SegKind::Resumed: return "Resumed";
    case SegKind::Final: return "Final";
    case SegKind::Dropped: return "Dropped";
  }
  return "?";
}

// "frame:kind" for each event, with ":length" for those that carry samples.
std::vector<std::string> segment(const std::vector<Stretch>& runs, bool lives = true) {
  Segmenter s;
  std::vector<std::string> out;
  int n = 0;
  for (const auto& r : runs)
    for (int i = 0; i < r.frames; ++i) {
      ++n;
      auto f = r.amplitude < 0 ? std::vector<std::int16_t>() : frame(r.amplitude);
      for (const auto& e : s.feed_frame(f)) {
        if (!lives && e.kind == SegKind::Live) continue;
        std::string line = std::to_string(n) + ":" + kind_name(e.kind);
        if (e.kind == SegKind::Live || e.kind == SegKind::Early || e.kind == SegKind::Final)
          line += ":" + std::to_string(e.samples.size());
        out.push_back(line);
      }
    }
  return out;
}

using Lines = std::vector<std::string>;

// The object without its clock-bound keys, in its own order.
json::object timeless(const json::object& o) {
  json::object out;
  for (const auto& [key, value] : o)
    if (key != "ms" && key != "at") out[key] = value;
  return out;
}

// The pieces' shared record with a scripted Whisper: a live look hears `live_text`, any other `text`;
// every look is noted as "live:N" or "piece:N".
struct Script {
  asio::io_context io;
  std::vector<std::string> looks;
  std::vector<json::object> news;
  std::string live_text = "um";
  Result<HeardPiece> text = HeardPiece{"um, stop please", 42};
  PiecesRef pieces = std::make_shared<PieceShared>();
  Script() {
    pieces->io = &io;
    pieces->pane_slot = std::make_shared<PaneSlot>();
    pieces->pane_slot->pane = "p1";
    pieces->emit = [this](json::object o) { news.push_back(std::move(o)); };
    pieces->hear = [this](std::vector<std::int16_t> samples, bool live) -> asio::awaitable<Result<HeardPiece>> {
      // A piece also says where its first loud sample is.
      std::string look = (live ? "live:" : "piece:") + std::to_string(samples.size());
      if (!live) {
        auto first = std::ranges::find_if(samples, [](std::int16_t v) { return std::abs(v) > 1000; });
        look += "@" + std::to_string(first - samples.begin());
      }
      looks.push_back(look);
      if (live) co_return HeardPiece{live_text, 5};
      co_return text;
    };
  }
  std::vector<std::string> shown() const {
    std::vector<std::string> out;
    for (const auto& o : news) out.push_back(to_json(timeless(o)));
    return out;
  }
};

}  // namespace

// The numbers of the segmenter on the cases that decide where a piece begins and ends.
TEST(Segmenter, PiecesBeginAndEndWhereTheNumbersSay) {
  struct Case {
    const char* what;
    std::vector<Stretch> runs;
    Lines events;
    bool lives = true;
  } cases[] = {
      // The floor is measured on them, so the same level is never loud afterwards.
      {"ten loud frames at the start", {{10, loud}, {60, loud}}, {}},
      {"loud from frame 11 opens on frame 13", {{10, hush}, {3, loud}}, {"13:Started"}},
      {"a click of two frames", {{20, hush}, {2, loud}, {60, hush}}, {}},
      {"three loud frames, then voiced ones", {{20, hush}, {3, loud}, {10, voiced}, {45, hush}},
       {"23:Started", "30:Live:8000", "73:Dropped"}},
      // A full preroll: Live at 5760 + 7 x 320; Early at 18 quiet frames without 8 of them; Resumed on
      // the next loud frame; the Final piece keeps 10 quiet frames, as the second Early did.
      {"a pause of exactly 18 frames",
       {{20, hush}, {10, loud}, {18, hush}, {10, loud}, {45, hush}},
       {"23:Started", "30:Live:8000", "48:Early:11200", "49:Resumed", "55:Live:16000", "76:Early:20160",
        "98:Final:20160"}},
      {"speech past 28 s ends untrimmed; the next piece needs three loud frames",
       {{20, hush}, {1385, loud}, {2, hush}, {3, loud}},
       {"23:Started", "1405:Final:448000", "1410:Started"},
       false},
      {"frames of no samples are quiet and add nothing", {{20, hush}, {10, loud}, {40, -1}},
       {"23:Started", "30:Live:8000", "48:Early:5440", "70:Final:0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(segment(c.runs, c.lives), c.events) << c.what;
  EXPECT_EQ(frame_level({}), 0.0f);
}

// Clearing keeps the floor and the frame count: no second calibration.
TEST(Segmenter, ClearKeepsTheFloor) {
  Segmenter s;
  for (int i = 0; i < 12; ++i) s.feed_frame(frame(hush));
  s.feed_frame(frame(loud));
  s.feed_frame(frame(loud));
  const float floor = s.floor();
  s.clear();
  EXPECT_EQ(s.floor(), floor);
  std::vector<std::string> kinds;
  for (int i = 0; i < 3; ++i)
    for (const auto& e : s.feed_frame(frame(loud))) kinds.emplace_back(kind_name(e.kind));
  EXPECT_EQ(kinds, Lines{"Started"});
}

TEST(SpokenIntent, PhrasesFillersAndApostrophes) {
  const std::pair<const char*, const char*> cases[] = {
      {"Stop.", "stop"},           {"STOP", "stop"},          {"stop now", "stop"},
      {"um, stop please", "stop"}, {"okay stop", "stop"},     {"stop stop stop", "stop"},
      {"Don't.", "no"},            {"don\u2019t", "no"},      {"don t", "other"},
      {"no no thanks", "no"},      {"Yes, go ahead!", "yes"}, {"yeah sure", "yes"},
      {"okay go ahead", "yes"},    {"Yes please", "yes"},     {"please", "other"},
      {"no I mean yes", "other"},  {"yes no", "other"},       {"", "other"},
  };
  for (const auto& [text, intent] : cases) EXPECT_EQ(spoken_intent(text), intent) << text;
  EXPECT_TRUE(filler_word_check("um"));
  EXPECT_FALSE(filler_word_check("Um"));  // the words are lower-cased before
}

// The loop over a speaker that is busy: one "speaking", no piece while it plays, then the user talks
// over it for 8 of 12 frames: the speech is hushed, and the user's piece is heard from 100 ms before
// the first loud frame. The early look's words serve the final piece; the live look, back after the
// piece was finished, stays silent. The news goes through emit_talk, which adds the pane last.
TEST(ListeningLoop, BargeInHushesAndHearsFromBeforeTheUserBegan) {
  Runtime runtime{2, 2};
  HeadlessShell shell;
  auto app = std::make_shared<Application>(shell, runtime, true);
  Script script;
  script.pieces->emit = emit_talk(app, "main", script.pieces->pane_slot);
  auto speaker = std::make_shared<SpeechState>();
  speaker->queue.push_back(SpeechLine{"Hello there", std::chrono::steady_clock::now(), 1, 0});
  auto [sender, receiver] = mic_channel();
  std::vector<std::int16_t> sound;
  for (auto [count, a] : {std::pair{30, hush}, {22, loud}, {45, hush}})
    for (int i = 0; i < count; ++i) {
      auto f = frame(a);
      sound.insert(sound.end(), f.begin(), f.end());
    }
  // Chunks of any size, empty ones too.
  const std::size_t sizes[] = {1, 0, 333, 700, 320, 19};
  for (std::size_t at = 0, k = 0; at < sound.size(); ++k) {
    const std::size_t n = std::min(sizes[k % std::size(sizes)], sound.size() - at);
    sender.send(Chunk(sound.begin() + static_cast<std::ptrdiff_t>(at), sound.begin() + static_cast<std::ptrdiff_t>(at + n)));
    at += n;
  }
  { [[maybe_unused]] auto closed = std::move(sender); }
  listening_loop({speaker, std::make_shared<std::atomic<bool>>(false), script.pieces}, receiver);
  script.io.run();

  EXPECT_TRUE(speaker->queue.empty());
  EXPECT_EQ(speaker->cut_count.load(), 1u);
  // The early copy: 5 frames of the room, then the user's first loud frame.
  EXPECT_EQ(script.looks, (Lines{"live:8000", "piece:11840@1600"}));
  Lines talk;
  for (const auto& sent : shell.sent()) {
    ASSERT_EQ(sent.event, "talk");
    json::object o = sent.payload.as_object();
    if (o.contains("level")) continue;
    EXPECT_EQ(o.rbegin()->key(), "pane");
    EXPECT_EQ(sent.target.value_or("all"), "main");
    if (o.contains("ms")) {
      EXPECT_GE(o["ms"].to_number<double>(), 800);
      EXPECT_GT(o["at"].to_number<double>(), 1.7e12);
    }
    talk.push_back(to_json(timeless(o)));
  }
  EXPECT_EQ(talk, (Lines{R"({"state":"listening","pane":"p1"})", R"({"state":"speaking","pane":"p1"})",
                         R"({"hushed":true,"state":"hearing","pane":"p1"})", R"({"state":"hearing","pane":"p1"})",
                         R"({"error":"The microphone stopped","pane":"p1"})",
                         R"({"said":"um, stop please","intent":"stop","whisperMs":42,"state":"listening","pane":"p1"})"}));
  runtime.stop();
}

// The level every fifth frame, from frames cut out of chunks of any size; a stop flag set while no
// sound comes ends the loop within one wait, without news.
TEST(ListeningLoop, LevelsAndStop) {
  Script script;
  auto speaker = std::make_shared<SpeechState>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [sender, receiver] = mic_channel();
  std::vector<std::int16_t> sound;
  for (auto [count, a] : {std::pair{3, 0}, {2, 655}, {5, 4096}, {5, 0}})
    for (int i = 0; i < count; ++i) {
      auto f = frame(a);
      sound.insert(sound.end(), f.begin(), f.end());
    }
  sender.send(Chunk(sound.begin(), sound.begin() + 1));
  sender.send(Chunk());
  sender.send(Chunk(sound.begin() + 1, sound.end() - 100));
  sender.send(Chunk(sound.end() - 100, sound.end()));
  std::thread stopper([stop] {
    std::this_thread::sleep_for(300ms);
    stop->store(true);
  });
  const auto began = std::chrono::steady_clock::now();
  listening_loop({speaker, stop, script.pieces}, receiver);
  const auto took = std::chrono::steady_clock::now() - began;
  stopper.join();
  EXPECT_LT(took, 700ms);
  ASSERT_EQ(script.news.size(), 4u) << to_json(json::value_from(script.news));
  EXPECT_EQ(to_json(script.news[0]), R"({"state":"listening"})");
  const double levels[] = {0.39989, 1.0, 0.0};
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(script.news[i + 1]["level"].to_number<double>(), levels[i], 1e-4);
}

// A microphone that closes is news only when nobody asked the loop to stop: a stop closes it too, and a
// late "stopped" from the old listener would end the next one in the same pane.
TEST(ListeningLoop, AClosedMicrophoneIsNewsOnlyWithoutAStop) {
  for (bool asked : {false, true}) {
    Script script;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto [sender, receiver] = mic_channel();
    // As the microphone does: a stop is set first, then the microphone lets its channel go.
    std::thread closer([stop, asked, gone = std::move(sender)]() mutable {
      std::this_thread::sleep_for(50ms);
      if (asked) stop->store(true);
      auto dropped = std::move(gone);
    });
    listening_loop({std::make_shared<SpeechState>(), stop, script.pieces}, receiver);
    closer.join();
    bool error = false;
    for (const auto& n : script.news) error = error || n.contains("error");
    EXPECT_EQ(error, !asked) << to_json(json::value_from(script.news));
  }
}

// The final piece task: the early look's failure, an empty text, a screen command that matched or not,
// and an early slot reset while the task waits on it.
TEST(VoiceWordTask, EachOutcomeGivesItsNews) {
  struct Case {
    const char* what;
    EarlyResult early;  // the slot for seg 0, the piece matching it
    Result<HeardPiece> own;
    bool screen = false;
    bool matched = false;
    Lines looks;
    Lines news;
  } cases[] = {
      {"a failed early look", Result<HeardPiece>(fail("Whisper closed")), HeardPiece{}, false, false, {},
       {R"({"state":"listening","problem":"Whisper closed"})"}},
      {"an empty text", EarlyEmpty{}, HeardPiece{"", 3}, false, false, {"piece:320@0"}, {R"({"state":"listening"})"}},
      {"a screen command", EarlyEmpty{}, HeardPiece{"scroll down", 3}, true, true, {"piece:320@0"},
       {R"({"said":"scroll down","intent":"screen","state":"listening"})"}},
      {"no screen command", EarlyEmpty{}, HeardPiece{"Yes.", 3}, true, false, {"piece:320@0"},
       {R"({"said":"Yes.","intent":"yes","whisperMs":3,"state":"listening"})"}},
      {"the slot reset while waiting", EarlyPending{}, HeardPiece{"nope", 3}, false, false, {"piece:320@0"},
       {R"({"said":"nope","intent":"no","whisperMs":3,"state":"listening"})"}},
  };
  for (const auto& c : cases) {
    Script script;
    script.text = c.own;
    std::vector<std::string> asked;
    script.pieces->screen_on = [&](std::string_view pane) { return c.screen && pane == "p1"; };
    script.pieces->screen_command = [&](std::string_view, std::string_view text) {
      asked.emplace_back(text);
      return json::value{{"matched", c.matched}};
    };
    script.pieces->early.result = c.early;
    const bool waits = std::holds_alternative<EarlyPending>(c.early);
    if (waits) {
      asio::co_spawn(script.io, [&]() -> asio::awaitable<void> {
        asio::steady_timer t(script.io, 30ms);
        co_await t.async_wait(asio::use_awaitable);
        std::lock_guard hold(script.pieces->early.lock);
        script.pieces->early.result = EarlyEmpty{};
      }, asio::detached);
    }
    asio::co_spawn(script.io,
                   voice_word_task(frame(loud), std::chrono::steady_clock::now(), script.pieces, 0,
                                   !std::holds_alternative<EarlyEmpty>(c.early)),
                   asio::detached);
    script.io.run();
    EXPECT_EQ(script.looks, c.looks) << c.what;
    EXPECT_EQ(script.shown(), c.news) << c.what;
    EXPECT_EQ(asked.size(), c.screen ? 1u : 0u) << c.what;
  }
}

// The fake microphone's frame: what is queued first, then its noise.
TEST(FakeMic, QueuedSamplesThenNoise) {
  TestSound sound;
  for (int i = 0; i < 100; ++i) sound.samples.push_back(static_cast<std::int16_t>(1000 + i));
  std::uint32_t noise = 9;
  Chunk f = fake_mic_frame(sound, noise);
  ASSERT_EQ(f.size(), frame_samples);
  EXPECT_EQ(f[99], 1099);
  EXPECT_EQ(f[100], -28);
  for (std::size_t i = 100; i < f.size(); ++i) EXPECT_LE(std::abs(f[i]), 54);
  EXPECT_TRUE(sound.samples.empty());
}

namespace {

std::string le(std::uint32_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// A mono WAV file of the samples at `rate`, `bits` a sample.
std::string wav(const std::vector<std::int16_t>& samples, std::uint32_t rate, int bits = 16) {
  std::string data;
  for (auto s : samples) data += le(static_cast<std::uint16_t>(s), 2);
  const std::string fmt = "fmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(rate, 4) + le(rate * 2, 4) + le(2, 2) +
                          le(static_cast<std::uint32_t>(bits), 2);
  const std::string body = "WAVE" + fmt + "data" + le(static_cast<std::uint32_t>(data.size()), 4) + data;
  return "RIFF" + le(static_cast<std::uint32_t>(body.size()), 4) + body;
}

// A hidden run as the set-up makes it, with the test sound queue when `test_run`.
struct VoiceRun : test::KeyHome {
  Runtime runtime{2, 2};
  HeadlessShell shell;
  AppHandle handle = std::make_shared<Application>(shell, runtime, true);
  std::shared_ptr<listen::Mode> mode = std::make_shared<listen::Mode>();
  std::shared_ptr<Voice> voice = std::make_shared<Voice>();
  explicit VoiceRun(bool test_run) {
    if (test_run) mode->test_sound = std::make_shared<TestSound>();
    handle->registry.put(mode);
    handle->registry.put(voice);
  }
  ~VoiceRun() { runtime.stop(); }
  std::string call(std::string name, const json::value& args) {
    auto r = test::dispatch_call(handle, std::move(name), args, 15s);
    return r ? to_json(*r) : "failed: " + r.error();
  }
};

}  // namespace

// The gain scales and clamps, 0 queues silence of the file's length, another rate is brought to 16 kHz.
TEST(VoiceTestFeed, QueuesTheFileAtSixteenKilohertz) {
  struct Case {
    const char* what;
    std::uint32_t rate;
    float gain;
    std::vector<std::int16_t> queued;
  } cases[] = {
      {"gain 2 clamps", 16000, 2.0f, {-32768, 32767, 2000, -2000}},
      {"gain 0 is silence", 16000, 0.0f, {0, 0, 0, 0}},
      {"8 kHz doubled", 8000, 1.0f, {-20000, 0, 20000, 10500, 1000, 0, -1000, -1000}},
  };
  for (const auto& c : cases) {
    TestSound sound;
    auto n = queue_test_sound(sound, wav({-20000, 20000, 1000, -1000}, c.rate), c.gain);
    ASSERT_TRUE(n) << c.what << ": " << n.error();
    EXPECT_EQ(*n, c.queued.size()) << c.what;
    EXPECT_EQ(std::vector<std::int16_t>(sound.samples.begin(), sound.samples.end()), c.queued) << c.what;
  }
}

// The command: its arguments are read first; outside a test run it answers "Only in a test run"; a file
// that is missing, not a WAV or of 8-bit sound gives its sentence; a second of sound answers now + 1 s.
TEST(VoiceTestFeed, CommandAnswers) {
  VoiceRun ordinary(false);
  const auto file = ordinary.home.path / "second.wav";
  test::write_file(file, wav(std::vector<std::int16_t>(16000, 100), 16000));
  test::write_file(ordinary.home.path / "eight.wav", wav({1, 2}, 8000, 8));
  test::write_file(ordinary.home.path / "text.wav", "hello");
  EXPECT_EQ(ordinary.call("voice_test_feed", {{"path", file.string()}}), "failed: Only in a test run");
  EXPECT_EQ(ordinary.call("voice_test_log", json::object{}), "failed: Only in a test run");
  EXPECT_EQ(ordinary.call("voice_test_feed", {{"path", file.string()}, {"gain", "2"}}),
            "failed: invalid args `gain` for command `voice_test_feed`: invalid type: string \"2\", expected f64");

  VoiceRun run(true);
  const std::pair<std::string, const char*> failures[] = {
      {(ordinary.home.path / "none.wav").string(), "failed: No such file or directory"},
      {(ordinary.home.path / "text.wav").string(), "failed: Not a WAV file"},
      {(ordinary.home.path / "eight.wav").string(), "failed: Only 16 bit sound"},
  };
  for (const auto& [path, answer] : failures) EXPECT_EQ(run.call("voice_test_feed", {{"path", path}}), answer);
  const double before = static_cast<double>(now_ms());
  const double done = std::stod(run.call("voice_test_feed", {{"path", file.string()}, {"gain", nullptr}}));
  EXPECT_NEAR(done - before, 1000, 100);
  EXPECT_EQ(run.mode->test_sound->samples.size(), 16000u);
  EXPECT_EQ(run.mode->test_sound->samples.front(), 100);
  EXPECT_EQ(run.call("voice_test_log", json::object{}), R"({"spoken":[],"busy":false})");
}

// A start that fails gives the speech listener back: in_use cleared, the earlier sink removed.
TEST(VoiceMode, FailedStartGivesTheListenerBack) {
  VoiceRun run(true);
  set_voice_sink(*run.voice, std::make_shared<const std::function<void(const json::value&)>>([](const json::value&) {}));
  EXPECT_EQ(run.call("voice_mode", {{"pane", "p1"}, {"on", true}}),
            "failed: Voice needs Whisper, and it was not found on this computer. Make it in ~/.local/share/Python/whisper: python3 -m venv ~/.local/share/Python/whisper, then ~/.local/share/Python/whisper/bin/pip install openai-whisper");
  EXPECT_FALSE(run.voice->in_use.load());
  EXPECT_EQ(run.voice->mode_sink->sink, nullptr);
  std::lock_guard hold(run.mode->listener_lock);
  EXPECT_FALSE(run.mode->listener);
}
