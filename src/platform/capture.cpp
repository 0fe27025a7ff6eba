/*
 * Records a microphone and hands its samples to a CaptureHandler, through PulseAudio when a
 * connection can be made and through ALSA's "default" device otherwise. open_capture makes that
 * choice; PulseMic is then driven by callbacks on the PulseAudio loop's thread, and AlsaMic by a
 * thread it starts itself. Both settle the sample format first, build the handler from it with the
 * caller's function, and pass their buffers through deliver. When a running stream fails, the
 * handler is told and released, so a stream object can outlive its handler. Destruction stops the
 * callbacks or the thread before it drops the handler.
 */
#include "platform/capture.h"

#include <alsa/asoundlib.h>
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/pulse.h"

namespace corvella::platform {

namespace {

// Takes the format's short name, so that both back ends refuse a device in the same words.
std::string cannot_read(std::string_view format) {
  return "The microphone sends " + std::string(format) + ", which Corvella cannot read yet";
}

std::size_t sample_size(CaptureFormat format) {
  return format == CaptureFormat::f32 || format == CaptureFormat::i32 ? 4 : 2;
}

// One buffer of `bytes` bytes to the handler, typed by the stream's format.
void deliver(CaptureHandler& handler, CaptureFormat format, const void* data, std::size_t bytes) {
  switch (format) {
    case CaptureFormat::f32:
      // The span counts samples, not bytes or frames: 3840 bytes of float are 960 samples, which
      // for two interleaved channels is 480 frames.
      handler.data(std::span(static_cast<const float*>(data), bytes / sizeof(float)));
      break;
    case CaptureFormat::i32:
      handler.data(std::span(static_cast<const std::int32_t*>(data), bytes / sizeof(std::int32_t)));
      break;
    case CaptureFormat::i16:
      handler.data(std::span(static_cast<const std::int16_t*>(data), bytes / sizeof(std::int16_t)));
      break;
    case CaptureFormat::u16:
      handler.data(std::span(static_cast<const std::uint16_t*>(data), bytes / sizeof(std::uint16_t)));
      break;
  }
}

// ---- PulseAudio: every source that is not a sink's monitor, each opened in its own sample format (only
// the byte order is left to the server), read through the stream's read callback.

struct SourceList {
  std::vector<CaptureDevice> devices;
  // Carried along because the callback gets one pointer and needs the loop to signal it.
  pa_threaded_mainloop* loop = nullptr;
};

// The loop's lock is held.
std::vector<CaptureDevice> list_sources(const PulseConnection& connection) {
  SourceList list;
  list.loop = connection.loop();
  // The callback writes into the local `list`, so nothing may return from here before the last
  // call of it is over.
  connection.finish(pa_context_get_source_info_list(
      connection.context(),
      [](pa_context*, const pa_source_info* info, int eol, void* to) {
        auto* l = static_cast<SourceList*>(to);
        // The closing call has a nonzero `eol` and no source to read. Sources without a
        // description are left out, as there would be nothing to show for them.
        if (eol == 0 && info && info->monitor_of_sink == PA_INVALID_INDEX && info->name && info->description &&
            *info->description)
          l->devices.push_back({info->name, info->description});
        pa_threaded_mainloop_signal(l->loop, 0);
      },
      &list));
  // A member of a local is not moved on return by itself; without std::move the vector would be
  // copied.
  return std::move(list.devices);
}

// The sample format the stream asks for, or the refusal with the device's format's short name.
Result<std::pair<CaptureFormat, pa_sample_format_t>> readable(pa_sample_format_t format) {
  // Both byte orders of a format lead to the machine's own order, which the samples must have to
  // be read through typed spans. Formats of another width or coding are refused, not converted.
  switch (format) {
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return std::pair(CaptureFormat::f32, PA_SAMPLE_FLOAT32NE);
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
      return std::pair(CaptureFormat::i32, PA_SAMPLE_S32NE);
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return std::pair(CaptureFormat::i16, PA_SAMPLE_S16NE);
    case PA_SAMPLE_U8:
      return fail(cannot_read("U8"));
    case PA_SAMPLE_ALAW:
      return fail(cannot_read("A-law"));
    case PA_SAMPLE_ULAW:
      return fail(cannot_read("μ-law"));
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      return fail(cannot_read("I24"));
    default:
      return fail(cannot_read("an unknown sample type"));
  }
}

class PulseMic final : public CaptureStream {
 public:
  ~PulseMic() override {
    // The lock keeps the loop's thread out of the callbacks while the stream and handler are taken
    // apart. It is released at the end of this body, before connection_ is destroyed.
    PulseLock hold(*connection_);
    if (stream_) {
      // Cleared before the disconnect, so that the state change it causes does not call back into
      // an object being destroyed.
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    handler_.reset();
  }
  PulseMic(const PulseMic&) = delete;
  PulseMic& operator=(const PulseMic&) = delete;

  static Result<std::unique_ptr<CaptureStream>> open(std::unique_ptr<PulseConnection> connection,
                                                     const CaptureChoice& choice, const MakeCaptureHandler& make) {
    // Declared before the lock, so on an early return the lock is released first and the
    // destructor then takes it afresh.
    std::unique_ptr<PulseMic> made(new PulseMic(std::move(connection)));
    const PulseConnection& c = *made->connection_;
    PulseLock hold(c);
    struct Source {
      // The lookup below can call back more than once, the last time without a source; this keeps
      // the first answer.
      bool found = false;
      bool monitor = false;
      std::string name;
      pa_sample_spec sample{};
      pa_channel_map map{};
      pa_threaded_mainloop* loop = nullptr;
    } source;
    source.loop = c.loop();
    if (choice.id) {
      source.name = *choice.id;
    } else {
      // Without a picked source the server is asked for its default. If it names none, the name
      // stays empty and the opening fails below.
      c.finish(pa_context_get_server_info(
          c.context(),
          [](pa_context*, const pa_server_info* info, void* to) {
            auto* s = static_cast<Source*>(to);
            if (info && info->default_source_name) s->name = info->default_source_name;
            pa_threaded_mainloop_signal(s->loop, 0);
          },
          &source));
    }
    if (source.name.empty()) return fail("No microphone was found");
    c.finish(pa_context_get_source_info_by_name(
        c.context(), source.name.c_str(),
        [](pa_context*, const pa_source_info* info, int, void* to) {
          auto* s = static_cast<Source*>(to);
          if (info && !s->found) {
            s->found = true;
            s->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
            s->sample = info->sample_spec;
            s->map = info->channel_map;
          }
          pa_threaded_mainloop_signal(s->loop, 0);
        },
        &source));
    // A server whose default is a sink's monitor has no microphone: that would hear the speakers.
    if (!source.found || source.monitor) return fail("No microphone was found");
    auto format = readable(source.sample.format);
    if (!format) return fail(format.error());
    // Only the sample format is replaced: rate, channel count and channel map stay the device's
    // own.
    pa_sample_spec sample = source.sample;
    sample.format = format->second;
    made->format_ = format->first;
    // The handler and format_ must be in place before the wait below, which lets the loop's thread
    // run callbacks. The caller's function runs with the loop's lock held.
    made->handler_ = make(CaptureConfig{format->first, sample.channels, sample.rate});
    made->stream_ = pa_stream_new(c.context(), "Microphone", &sample, &source.map);
    if (!made->stream_) return fail("The microphone did not open: " + std::string(c.last_error()));
    // The raw pointer stays good after the return: moving the unique_ptr does not move the object.
    pa_stream_set_state_callback(made->stream_, state_changed, made.get());
    pa_stream_set_read_callback(made->stream_, read_ready, made.get());
    // Buffers of about 10 ms: the server's own choice for a recording is far longer.
    pa_buffer_attr attr{};
    // The value -1 leaves a field to the server. Only fragsize matters here: 10 ms at 48000 Hz
    // with two float channels is 480 frames of 8 bytes, 3840 bytes.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &sample));
    // A picked microphone that goes away ends the stream rather than moving it to another one.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | (choice.id ? PA_STREAM_DONT_MOVE : 0));
    if (pa_stream_connect_record(made->stream_, source.name.c_str(), &attr, flags) < 0)
      return fail("The microphone did not start: " + std::string(c.last_error()));
    // The wait gives up the lock and takes it back, and state_changed wakes it. The state is read
    // again each time, since a wake-up may have another cause.
    while (true) {
      pa_stream_state_t state = pa_stream_get_state(made->stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return fail("The microphone did not start: " + std::string(c.last_error()));
      pa_threaded_mainloop_wait(c.loop());
    }
    // Until this is set, state_changed leaves failures to the loop above, so a failed opening is
    // returned as an error and not also sent to the handler. The lock has been held since the
    // ready state was seen, so no change slips in between.
    made->ready_ = true;
    return std::unique_ptr<CaptureStream>(std::move(made));
  }

 private:
  explicit PulseMic(std::unique_ptr<PulseConnection> connection) : connection_(std::move(connection)) {}

  // A failed or ended stream delivers nothing more: its handler is released at once.
  static void state_changed(pa_stream* stream, void* self) {
    auto* me = static_cast<PulseMic*>(self);
    pa_stream_state_t state = pa_stream_get_state(stream);
    if (me->ready_ && !PA_STREAM_IS_GOOD(state) && me->handler_) {
      // A stream that was ended without failing releases its handler with no error.
      if (state == PA_STREAM_FAILED) me->handler_->error(me->connection_->last_error());
      me->handler_.reset();
    }
    pa_threaded_mainloop_signal(me->connection_->loop(), 0);
  }

  static void read_ready(pa_stream* stream, std::size_t, void* self) {
    auto* me = static_cast<PulseMic*>(self);
    // On failure the size is the largest size_t, so the loop is still entered and pa_stream_peek
    // reports the error.
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0) {
        if (me->handler_) me->handler_->error(me->connection_->last_error());
        return;
      }
      // Zero bytes means an empty buffer, and then there is nothing to drop.
      if (bytes == 0) return;
      if (data && me->handler_) deliver(*me->handler_, me->format_, data, bytes);  // no data: a hole
      // A hole must be dropped as well, or the next peek would return it again. The data is gone
      // after this call, so a handler has to take what it needs while data runs.
      pa_stream_drop(stream);
    }
  }

  std::unique_ptr<PulseConnection> connection_;  // first, so that it goes last
  pa_stream* stream_ = nullptr;
  std::unique_ptr<CaptureHandler> handler_;  // used and released on the loop's thread under its lock
  CaptureFormat format_ = CaptureFormat::i16;
  bool ready_ = false;
};

// Takes the same arguments as ALSA's error handler and ignores them.
void alsa_quiet(const char*, int, const char*, int, const char*, ...) {}

// ---- ALSA's "default" device where no sound server runs: a thread of ours reads one period at a time.

class AlsaMic final : public CaptureStream {
 public:
  ~AlsaMic() override {
    // The reader uses pcm_ and handler_ without a lock, so it must have ended before either goes.
    // The join can last as long as one blocking read. A handler must not destroy its own stream
    // from within data, as the thread would then join itself.
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    handler_.reset();
    if (pcm_) snd_pcm_close(pcm_);
  }
  AlsaMic(const AlsaMic&) = delete;
  AlsaMic& operator=(const AlsaMic&) = delete;

  static Result<std::unique_ptr<CaptureStream>> open(const MakeCaptureHandler& make) {
    // The library's own complaints would go to the error output for every failed opening.
    static const bool quiet = snd_lib_error_set_handler(alsa_quiet) == 0;
    (void)quiet;
    std::unique_ptr<AlsaMic> made(new AlsaMic());
    if (snd_pcm_open(&made->pcm_, "default", SND_PCM_STREAM_CAPTURE, 0) < 0) {
      // Keeps the destructor from closing a device that was not opened.
      made->pcm_ = nullptr;
      return fail("No microphone was found");
    }
    snd_pcm_hw_params_t* hw = nullptr;
    // The memory is on this function's stack: it needs no free and must not be kept after the
    // return.
    snd_pcm_hw_params_alloca(&hw);
    if (int e = snd_pcm_hw_params_any(made->pcm_, hw); e < 0) return fail(snd_strerror(e));
    if (int e = snd_pcm_hw_params_set_access(made->pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED); e < 0)
      return fail(snd_strerror(e));
    // The device's first own format among those read here.
    const std::pair<snd_pcm_format_t, CaptureFormat> read[] = {{SND_PCM_FORMAT_S16, CaptureFormat::i16},
                                                               {SND_PCM_FORMAT_S32, CaptureFormat::i32},
                                                               {SND_PCM_FORMAT_FLOAT, CaptureFormat::f32},
                                                               {SND_PCM_FORMAT_U16, CaptureFormat::u16}};
    const std::pair<snd_pcm_format_t, CaptureFormat>* chosen = nullptr;
    // The table's order is the preference, so a device that offers both S16 and FLOAT is read as
    // S16.
    for (const auto& c : read)
      if (snd_pcm_hw_params_test_format(made->pcm_, hw, c.first) == 0) {
        chosen = &c;
        break;
      }
    if (!chosen) {
      const std::pair<snd_pcm_format_t, const char*> named[] = {
          {SND_PCM_FORMAT_U8, "U8"},   {SND_PCM_FORMAT_S8, "I8"},       {SND_PCM_FORMAT_S24, "I24"},
          {SND_PCM_FORMAT_U24, "U24"}, {SND_PCM_FORMAT_FLOAT64, "F64"}, {SND_PCM_FORMAT_U32, "U32"}};
      // Nothing readable is offered, so the first format the device does have is named in the
      // message.
      for (const auto& [format, name] : named)
        if (snd_pcm_hw_params_test_format(made->pcm_, hw, format) == 0) return fail(cannot_read(name));
      return fail(cannot_read("an unknown sample type"));
    }
    made->format_ = chosen->second;
    // These are wishes. The "near" calls overwrite them with what the device grants, and the code
    // below uses those values.
    unsigned rate = 48000, channels = 2;
    auto not_open = [](int e) { return fail("The microphone did not open: " + std::string(snd_strerror(e))); };
    if (int e = snd_pcm_hw_params_set_format(made->pcm_, hw, chosen->first); e < 0) return not_open(e);
    if (int e = snd_pcm_hw_params_set_rate_near(made->pcm_, hw, &rate, nullptr); e < 0) return not_open(e);
    if (int e = snd_pcm_hw_params_set_channels_near(made->pcm_, hw, &channels); e < 0) return not_open(e);
    // A period is 10 ms and the buffer holds four: at 48000 Hz, 480 and 1920 frames. The device
    // may settle on other sizes, so the period is read back once the parameters are set.
    snd_pcm_uframes_t period = rate / 100, buffer = rate * 4 / 100;
    snd_pcm_hw_params_set_period_size_near(made->pcm_, hw, &period, nullptr);
    snd_pcm_hw_params_set_buffer_size_near(made->pcm_, hw, &buffer);
    if (int e = snd_pcm_hw_params(made->pcm_, hw); e < 0) return not_open(e);
    snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
    made->rate_ = rate;
    made->channels_ = channels == 0 ? 1 : channels;
    made->period_ = period > 0 ? period : rate / 100;
    made->handler_ = make(CaptureConfig{made->format_, made->channels_, rate});
    if (int e = snd_pcm_start(made->pcm_); e < 0)
      return fail("The microphone did not start: " + std::string(snd_strerror(e)));
    // Started last, when the fields the thread reads are set. From here until the join, the
    // handler belongs to the thread.
    made->reader_ = std::thread([me = made.get()] { me->read_loop(); });
    return std::unique_ptr<CaptureStream>(std::move(made));
  }

 private:
  AlsaMic() = default;

  void read_loop() {
    const std::size_t bytes_per_frame = channels_ * sample_size(format_);
    // A vector of float gives memory aligned for each of the four sample types. The division
    // rounds up: 441 mono frames of 16 bits are 882 bytes and need 221 floats.
    std::vector<float> buffer((period_ * bytes_per_frame + sizeof(float) - 1) / sizeof(float));
    // A device that never blocks (a null or file device) would be read as fast as the loop runs: never
    // more than a period ahead of the clock.
    const auto began = std::chrono::steady_clock::now();
    // Counted in frames, like `due`, so the channel count does not matter to the comparison.
    std::uint64_t taken = 0;
    while (!stop_) {
      auto due = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() * rate_;
      if (static_cast<double>(taken) > due + static_cast<double>(period_)) {
        // Sleeps off the whole lead, not just the part above one period. With 960 frames taken at
        // the very start and a period of 480, that is 960 / 48000 s, or 20 ms.
        std::this_thread::sleep_for(std::chrono::duration<double>((static_cast<double>(taken) - due) / rate_));
        continue;
      }
      snd_pcm_sframes_t got = snd_pcm_readi(pcm_, buffer.data(), period_);
      if (got > 0) {
        taken += static_cast<std::uint64_t>(got);
        deliver(*handler_, format_, buffer.data(), static_cast<std::size_t>(got) * bytes_per_frame);
      } else if (got < 0) {
        // Recovers from an overrun, a suspend or an interrupted call, and the loop reads on. Any
        // other error comes back negative and ends the recording.
        if (int e = snd_pcm_recover(pcm_, static_cast<int>(got), 1); e < 0) {
          handler_->error(snd_strerror(e));
          // The thread ends here but stays joinable, so the destructor still joins it.
          handler_.reset();
          return;
        }
      }
    }
  }

  snd_pcm_t* pcm_ = nullptr;
  CaptureFormat format_ = CaptureFormat::i16;
  unsigned channels_ = 2;
  std::uint32_t rate_ = 48000;
  snd_pcm_uframes_t period_ = 480;
  std::unique_ptr<CaptureHandler> handler_;  // the reader's alone while it runs
  // Set by the thread that destroys the stream and read by the reader, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace

std::vector<CaptureDevice> capture_devices() {
  auto connection = PulseConnection::connect("Corvella");
  // Without a server the list is empty, though open_capture may still record from ALSA's default
  // device.
  if (!connection) return {};
  PulseLock hold(**connection);
  return list_sources(**connection);
}

Result<std::unique_ptr<CaptureStream>> open_capture(const CaptureChoice& choice, const MakeCaptureHandler& make) {
  // Once a connection is made, PulseMic's answer is final: its failure does not lead on to ALSA.
  if (auto connection = PulseConnection::connect("Corvella"))
    return PulseMic::open(std::move(*connection), choice, make);
  // An id names a PulseAudio source, which ALSA's default device cannot stand for, so the call
  // fails and does not record from another microphone.
  if (choice.id) return fail("No microphone was found");
  return AlsaMic::open(make);
}

}  // namespace corvella::platform
