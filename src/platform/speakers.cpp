/*
 * Plays mono float samples from a shared ring on the default output, in one of the device's own
 * formats. open_speakers tries PulseAudio first and ALSA second; each opener settles format, rate
 * and channels before samples flow. PulseAudio's loop calls write_wanted when it has room, while
 * ALSA gets a writer thread, and both go through fill_bytes to the speaker_callback of the right
 * type. An empty ring gives silence, so the device keeps running. The playing path does not
 * resample: it takes the ring's samples to be at the rate stored in `rate`, and resample_linear is
 * a separate helper.
 */
#include "platform/speakers.h"

#include <alsa/asoundlib.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/pulse.h"

namespace corvella::platform {

namespace {

// Takes one mono sample per frame and copies it to every channel: with two channels, ring values
// 0.1 and 0.2 and six slots give 0.1 0.1 0.2 0.2 and then a silent pair. The ring's lock is held
// for the whole buffer.
template <class T, class Convert>
void fill(SampleRing& ring, std::span<T> out, unsigned channels, T silence, Convert convert) {
  // A step of zero would keep the loop below from ever ending.
  if (channels == 0) channels = 1;
  std::lock_guard hold(ring.lock);
  for (std::size_t at = 0; at < out.size(); at += channels) {
    T value = silence;
    if (!ring.samples.empty()) {
      value = convert(ring.samples.front());
      ring.samples.pop_front();
    }
    // Keeps a short last frame inside the buffer: five slots with two channels take a third sample
    // for the last slot alone.
    std::size_t end = std::min<std::size_t>(at + channels, out.size());
    for (std::size_t k = at; k < end; ++k) out[k] = value;
  }
}

}  // namespace

void speaker_callback(SampleRing& ring, std::span<float> out, unsigned channels) {
  fill(ring, out, channels, 0.0f, [](float x) { return x; });
}

void speaker_callback(SampleRing& ring, std::span<std::int16_t> out, unsigned channels) {
  fill(ring, out, channels, std::int16_t{0}, [](float x) {
    // Clamped before the cast, since converting a double outside the target's range is undefined.
    // 1.0 gives 32767 and -1.0 gives -32767; -32768 is reached only by input below -1.0.
    return static_cast<std::int16_t>(std::clamp(static_cast<double>(x) * 32767.0, -32768.0, 32767.0));
  });
}

void speaker_callback(SampleRing& ring, std::span<std::uint16_t> out, unsigned channels) {
  // Unsigned samples rest at the middle, not at zero. An input of 0.0 becomes 32767.5, cut to
  // 32767, the same value as the silence passed here, so a ring that runs dry after quiet makes no
  // jump.
  fill(ring, out, channels, std::uint16_t{32767}, [](float x) {
    return static_cast<std::uint16_t>(std::clamp((static_cast<double>(x) + 1.0) * 32767.5, 0.0, 65535.0));
  });
}

void speaker_error_callback(std::string_view description) {
  std::string line = "speakers: " + std::string(description) + "\n";
  // One call for the whole line, so that other threads' stdio output cannot land in the middle of
  // it.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Maps each output position back to a point between two input samples and weighs them by its
// fraction. Four samples from 24000 to 48000 give m = 8 and step = 0.5, so output 1 lies halfway
// between samples 0 and 1. A zero `to` gives an empty result.
std::vector<std::int16_t> resample_linear(std::span<const std::int16_t> samples, std::uint32_t from,
                                          std::uint32_t to) {
  if (samples.empty() || from == 0) return {};
  if (from == to) return {samples.begin(), samples.end()};
  const std::uint64_t n = samples.size();
  // Multiplying first keeps the fraction: 3 samples from 48000 to 32000 give 96000 / 48000 = 2,
  // where 32000 / 48000 alone would be 0.
  const std::uint64_t m = n * to / from;
  const double step = static_cast<double>(from) / static_cast<double>(to);
  std::vector<std::int16_t> out;
  out.reserve(m);
  for (std::uint64_t c = 0; c < m; ++c) {
    double p = step * static_cast<double>(c);
    double whole = std::floor(p);
    std::uint64_t i = p < 0 ? 0 : static_cast<std::uint64_t>(whole);
    // Both neighbours stay inside the input. When four samples are doubled, output 7 falls at 3.5,
    // past the last one, so both are sample 3 and its value is held.
    std::uint64_t i0 = std::min(i, n - 1), i1 = std::min(i + 1, n - 1);
    double a = samples[i0], b = samples[i1];
    out.push_back(static_cast<std::int16_t>(std::clamp(a + (b - a) * (p - whole), -32768.0, 32767.0)));
  }
  return out;
}

namespace {

enum class Type { f32, i16, u16 };

void fill_bytes(SampleRing& ring, Type type, void* data, std::size_t bytes, unsigned channels) {
  switch (type) {
    case Type::f32:
      speaker_callback(ring, std::span(static_cast<float*>(data), bytes / sizeof(float)), channels);
      break;
    case Type::i16:
      speaker_callback(ring, std::span(static_cast<std::int16_t*>(data), bytes / sizeof(std::int16_t)),
                       channels);
      break;
    case Type::u16:
      speaker_callback(ring, std::span(static_cast<std::uint16_t*>(data), bytes / sizeof(std::uint16_t)),
                       channels);
      break;
  }
}

std::string cannot_play(std::string_view type) {
  return "The speakers want " + std::string(type) + ", which Corvella cannot play yet";
}

// ---- PulseAudio: the default sink in its own sample format, fed by the stream's write callback.

class PulseSpeakers final : public SpeakerOutput {
 public:
  // The callbacks carry a raw pointer to this object, so they are cleared under the lock before
  // the stream goes. The lock ends with the block because connection_ is destroyed after this
  // body, and stopping its loop needs the lock free.
  ~PulseSpeakers() override {
    if (stream_) {
      PulseLock hold(*connection_);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }

  // Drops what the server has buffered and leaves the ring alone. Letting go of the operation does
  // not cancel it, and nothing here waits for it.
  void flush() override {
    PulseLock hold(*connection_);
    if (pa_operation* done = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(done);
  }

  static Result<std::unique_ptr<SpeakerOutput>> open(std::unique_ptr<PulseConnection> connection) {
    std::unique_ptr<PulseSpeakers> made(new PulseSpeakers());
    made->connection_ = std::move(connection);
    // Declared after `made`, so a failing return unlocks before the connection is taken down.
    PulseLock hold(*made->connection_);
    struct Sink {
      bool found = false;
      std::string name;
      pa_sample_spec sample{};
      pa_channel_map map{};
      pa_threaded_mainloop* loop = nullptr;
    } sink;
    sink.loop = made->connection_->loop();
    made->connection_->finish(pa_context_get_sink_info_by_name(
        made->connection_->context(), "@DEFAULT_SINK@",
        [](pa_context*, const pa_sink_info* info, int, void* to) {
          // Runs once with the sink and again with a null `info` at the end of the list. The info
          // is valid only during the call, hence the copies; the signal wakes finish().
          auto* s = static_cast<Sink*>(to);
          if (info && !s->found) {
            s->found = true;
            s->name = info->name;
            s->sample = info->sample_spec;
            s->map = info->channel_map;
          }
          pa_threaded_mainloop_signal(s->loop, 0);
        },
        &sink));
    if (!sink.found) return fail("No speakers were found");
    pa_sample_spec sample = sink.sample;
    // The stream asks for the sink's own sample type but in this machine's byte order, so the
    // callbacks can write plain floats and integers.
    switch (sample.format) {
      case PA_SAMPLE_FLOAT32LE:
      case PA_SAMPLE_FLOAT32BE:
        made->type_ = Type::f32;
        sample.format = PA_SAMPLE_FLOAT32NE;
        break;
      case PA_SAMPLE_S16LE:
      case PA_SAMPLE_S16BE:
        made->type_ = Type::i16;
        sample.format = PA_SAMPLE_S16NE;
        break;
      case PA_SAMPLE_U8:
        return fail(cannot_play("U8"));
      case PA_SAMPLE_ALAW:
        return fail(cannot_play("A-law"));
      case PA_SAMPLE_ULAW:
        return fail(cannot_play("μ-law"));
      case PA_SAMPLE_S32LE:
      case PA_SAMPLE_S32BE:
        return fail(cannot_play("I32"));
      case PA_SAMPLE_S24LE:
      case PA_SAMPLE_S24BE:
      case PA_SAMPLE_S24_32LE:
      case PA_SAMPLE_S24_32BE:
        return fail(cannot_play("I24"));
      default:
        return fail(cannot_play("an unknown sample type"));
    }
    made->channels_ = sample.channels;
    made->frame_ = pa_frame_size(&sample);
    made->rate = sample.rate;
    made->stream_ = pa_stream_new(made->connection_->context(), "Speech", &sample, &sink.map);
    if (!made->stream_) return fail(made->connection_->last_error());
    pa_stream_set_state_callback(made->stream_, state_changed, made.get());
    pa_stream_set_write_callback(made->stream_, write_wanted, made.get());
    // About 35 ms in the server: enough to ride over a late wake-up, little to wait for after a cut.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // For 16-bit stereo at 48000 Hz this is 1680 frames of 4 bytes, 6720 bytes. The fields set to
    // the largest value are left to the server.
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(35000, &sample));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    if (pa_stream_connect_playback(made->stream_, sink.name.c_str(), &attr, PA_STREAM_ADJUST_LATENCY, nullptr,
                                   nullptr) < 0)
      return fail(made->connection_->last_error());
    while (true) {
      pa_stream_state_t state = pa_stream_get_state(made->stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return fail(made->connection_->last_error());
      pa_threaded_mainloop_wait(made->connection_->loop());
    }
    // Until this is set, a failure is the result of open(); afterwards state_changed marks the
    // output broken, with a message if the stream failed rather than ended.
    made->ready_ = true;
    return std::unique_ptr<SpeakerOutput>(std::move(made));
  }

 private:
  PulseSpeakers() = default;

  static void state_changed(pa_stream* stream, void* self) {
    auto* me = static_cast<PulseSpeakers*>(self);
    pa_stream_state_t state = pa_stream_get_state(stream);
    if (me->ready_ && !PA_STREAM_IS_GOOD(state)) {
      if (state == PA_STREAM_FAILED) speaker_error_callback(me->connection_->last_error());
      me->broken_ = true;
    }
    pa_threaded_mainloop_signal(me->connection_->loop(), 0);
  }

  static void write_wanted(pa_stream* stream, std::size_t bytes, void* self) {
    auto* me = static_cast<PulseSpeakers*>(self);
    void* data = nullptr;
    std::size_t size = bytes;
    if (pa_stream_begin_write(stream, &data, &size) < 0 || !data) return;
    // Only whole frames may be written: with 4-byte frames, 1023 bytes become 1020. A buffer that
    // was begun but has no whole frame is given back by the cancel below.
    size -= size % me->frame_;
    if (size == 0) {
      pa_stream_cancel_write(stream);
      return;
    }
    fill_bytes(*me->ring, me->type_, data, size, me->channels_);
    if (pa_stream_write(stream, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0)
      speaker_error_callback(me->connection_->last_error());
  }

  std::unique_ptr<PulseConnection> connection_;
  pa_stream* stream_ = nullptr;
  Type type_ = Type::i16;
  unsigned channels_ = 1;
  std::size_t frame_ = 2;
  bool ready_ = false;  // set once opened; read on the loop's thread under its lock
};

void alsa_quiet(const char*, int, const char*, int, const char*, ...) {}

// ---- ALSA's "default" device where no sound server runs: a thread of ours writes one period at a time.

class AlsaSpeakers final : public SpeakerOutput {
 public:
  // Joins the thread before closing the handle it writes to. The thread looks at stop_ once per
  // round, so this may wait out a sleep or a blocked write. After a failed opening there may be no
  // thread or handle.
  ~AlsaSpeakers() override {
    stop_ = true;
    if (writer_.joinable()) writer_.join();
    if (pcm_) snd_pcm_close(pcm_);
  }

  // Only raises a flag, so the writer thread alone touches the running device. Several calls
  // before its next round count as one.
  void flush() override { flush_ = true; }

  static Result<std::unique_ptr<SpeakerOutput>> open() {
    // The library's own complaints would go to the error output for every failed opening.
    static const bool quiet = snd_lib_error_set_handler(alsa_quiet) == 0;
    (void)quiet;
    std::unique_ptr<AlsaSpeakers> made(new AlsaSpeakers());
    if (snd_pcm_open(&made->pcm_, "default", SND_PCM_STREAM_PLAYBACK, 0) < 0) {
      made->pcm_ = nullptr;
      return fail("No speakers were found");
    }
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    if (int e = snd_pcm_hw_params_any(made->pcm_, hw); e < 0) return fail(snd_strerror(e));
    if (int e = snd_pcm_hw_params_set_access(made->pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED); e < 0)
      return fail(snd_strerror(e));
    // The device's first own format among those played here.
    struct Choice {
      snd_pcm_format_t format;
      Type type;
    };
    const Choice played[] = {
        {SND_PCM_FORMAT_S16, Type::i16}, {SND_PCM_FORMAT_FLOAT, Type::f32}, {SND_PCM_FORMAT_U16, Type::u16}};
    const Choice* chosen = nullptr;
    for (const auto& c : played)
      if (snd_pcm_hw_params_test_format(made->pcm_, hw, c.format) == 0) {
        chosen = &c;
        break;
      }
    // Nothing playable was found; this list only supplies a name for the message, and the first
    // match wins.
    if (!chosen) {
      const std::pair<snd_pcm_format_t, const char*> named[] = {
          {SND_PCM_FORMAT_U8, "U8"},   {SND_PCM_FORMAT_S8, "I8"},       {SND_PCM_FORMAT_S32, "I32"},
          {SND_PCM_FORMAT_S24, "I24"}, {SND_PCM_FORMAT_FLOAT64, "F64"}, {SND_PCM_FORMAT_U32, "U32"}};
      for (const auto& [format, name] : named)
        if (snd_pcm_hw_params_test_format(made->pcm_, hw, format) == 0) return fail(cannot_play(name));
      return fail(cannot_play("an unknown sample type"));
    }
    made->type_ = chosen->type;
    if (int e = snd_pcm_hw_params_set_format(made->pcm_, hw, chosen->format); e < 0)
      return fail(snd_strerror(e));
    // Wishes, not demands: the calls below put the nearest values the device offers back into
    // these variables.
    unsigned rate = 48000, channels = 2;
    if (int e = snd_pcm_hw_params_set_rate_near(made->pcm_, hw, &rate, nullptr); e < 0)
      return fail(snd_strerror(e));
    if (int e = snd_pcm_hw_params_set_channels_near(made->pcm_, hw, &channels); e < 0)
      return fail(snd_strerror(e));
    // 10 ms and 40 ms: 480 and 1920 frames at 48000, 441 and 1764 at 44100. The device may settle
    // on others, so both are read back once the parameters are set.
    snd_pcm_uframes_t period = rate / 100, buffer = rate * 4 / 100;
    snd_pcm_hw_params_set_period_size_near(made->pcm_, hw, &period, nullptr);
    snd_pcm_hw_params_set_buffer_size_near(made->pcm_, hw, &buffer);
    if (int e = snd_pcm_hw_params(made->pcm_, hw); e < 0) return fail(snd_strerror(e));
    snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
    snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    made->rate = rate;
    made->channels_ = channels;
    made->period_ = period > 0 ? period : rate / 100;
    made->buffer_ = buffer > 0 ? buffer : made->period_ * 4;
    // Started last, because the thread reads the fields above without a lock. The raw pointer
    // stays good when `made` is moved, since the object itself stays put.
    made->writer_ = std::thread([me = made.get()] { me->write_loop(); });
    return std::unique_ptr<SpeakerOutput>(std::move(made));
  }

 private:
  AlsaSpeakers() = default;

  void write_loop() {
    const std::size_t values = period_ * channels_;
    // Only the vector of the chosen type gets a size; `data` points into it for the whole loop.
    std::vector<float> f(type_ == Type::f32 ? values : 0);
    std::vector<std::int16_t> i(type_ == Type::i16 ? values : 0);
    std::vector<std::uint16_t> u(type_ == Type::u16 ? values : 0);
    void* data = type_ == Type::f32   ? static_cast<void*>(f.data())
                 : type_ == Type::i16 ? static_cast<void*>(i.data())
                                      : static_cast<void*>(u.data());
    std::size_t bytes = values * (type_ == Type::f32 ? 4 : 2);
    // A device that never blocks (a null or file device) would be fed as fast as the loop runs: never
    // more than a buffer ahead of the clock.
    const auto began = std::chrono::steady_clock::now();
    std::uint64_t written = 0;
    while (!stop_) {
      // Reading and clearing in one step keeps a request that arrives meanwhile for the next
      // round. The drop discards queued frames and stops the device; the prepare makes it writable
      // again.
      if (flush_.exchange(false)) {
        snd_pcm_drop(pcm_);
        snd_pcm_prepare(pcm_);
      }
      auto due = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() * rate;
      // At 48000 with a buffer of 1920 and periods of 480, a device that never blocks takes five
      // periods at once. `written` is then 2400, and the thread sleeps (2400 - 1920) / 48000 s, 10
      // ms, less the time already gone.
      if (static_cast<double>(written) > due + static_cast<double>(buffer_)) {
        std::this_thread::sleep_for(std::chrono::duration<double>(
            (static_cast<double>(written) - due - static_cast<double>(buffer_)) / rate));
        continue;
      }
      fill_bytes(*ring, type_, data, bytes, channels_);
      snd_pcm_sframes_t wrote = snd_pcm_writei(pcm_, data, period_);
      if (wrote > 0) written += static_cast<std::uint64_t>(wrote);
      if (wrote < 0) {
        // Brings the stream back after an underrun, an interrupted call or a suspend. If that
        // fails, the thread ends for good and broken_ tells of it; the destructor still joins it.
        int e = snd_pcm_recover(pcm_, static_cast<int>(wrote), 1);
        if (e < 0) {
          speaker_error_callback(snd_strerror(e));
          broken_ = true;
          return;
        }
      }
    }
  }

  snd_pcm_t* pcm_ = nullptr;
  Type type_ = Type::i16;
  unsigned channels_ = 2;
  snd_pcm_uframes_t period_ = 480, buffer_ = 1920;
  std::atomic<bool> stop_{false}, flush_{false};
  std::thread writer_;
};

}  // namespace

// ALSA is tried only when no connection to a server could be made. Once connected, a PulseAudio
// failure such as a missing sink or a refused format is the final result.
Result<std::unique_ptr<SpeakerOutput>> open_speakers() {
  if (auto connection = PulseConnection::connect("Corvella"))
    return PulseSpeakers::open(std::move(*connection));
  return AlsaSpeakers::open();
}

}  // namespace corvella::platform
