/*
 * Finds sound devices on a PulseAudio server and runs capture and playback streams on them. A
 * lookup in PulseAudioHost opens a PulseConnection, queries the server under its lock and copies
 * the answer into an EndpointInfo, which a PulseDevice keeps beside a shared pointer to the
 * connection. Building a stream sets its callbacks, connects it corked and waits until it is
 * ready; play() then uncorks it. Replies and audio arrive on the loop's thread, which wakes a
 * waiting caller through signal().
 */
#include "platform/audio/pulse_audio_host.h"

#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include <cstring>
#include <functional>
#include <optional>

namespace kv::platform::audio {

namespace {

// Reads the context's last error, so call it with the lock held and before another pa_* call can
// replace that error.
std::string context_error(pa_context* c) { return pa_strerror(pa_context_errno(c)); }

// Yields only formats that build_input_stream accepts, so the format of a default configuration is
// never refused there. A source running at PA_SAMPLE_S24LE, for example, is reported as F32.
SampleFormat format_of(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_S16LE:
      return SampleFormat::I16;
    case PA_SAMPLE_S32LE:
      return SampleFormat::I32;
    default:
      // Anything else is asked for as float; the server converts.
      return SampleFormat::F32;
  }
}

// Knows one format more than format_of: U8, which build_input_stream refuses, so it gets here only
// for output streams. The empty result makes connect() fail before it creates anything.
std::optional<pa_sample_format_t> pulse_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::I16:
      return PA_SAMPLE_S16LE;
    case SampleFormat::I32:
      return PA_SAMPLE_S32LE;
    case SampleFormat::F32:
      return PA_SAMPLE_FLOAT32LE;
    case SampleFormat::U8:
      return PA_SAMPLE_U8;
    default:
      return std::nullopt;
  }
}

// One threaded main loop and one context. All pa_* calls on them happen with
// the loop's lock held; callbacks run on the loop's thread under that lock.
class PulseConnection {
 public:
  // Timeout and ContextFailed both mean that the condition was still false when it was last
  // checked.
  enum class WaitEnd { Done, Timeout, ContextFailed };

  // A failure at any step returns through the destructor of `c`, which handles each half-built
  // state: no loop, no context, or a loop that was never started.
  static Result<std::shared_ptr<PulseConnection>, std::string> open(const PulseHostOptions& o) {
    std::shared_ptr<PulseConnection> c(new PulseConnection(o));
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return Err(std::string("failed to create the sound server main loop"));
    pa_threaded_mainloop_set_name(c->loop_, "audio-pulse");
    c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), o.client_name.c_str());
    if (!c->ctx_) return Err(std::string("failed to create the sound server context"));
    // The callback holds a raw pointer to the connection, so the destructor clears it before it
    // disconnects.
    pa_context_set_state_callback(c->ctx_, &PulseConnection::on_context_state, c.get());
    if (pa_threaded_mainloop_start(c->loop_) < 0)
      return Err(std::string("failed to start the sound server main loop"));
    // Tells the destructor that there is a running thread to lock against and to stop.
    c->started_ = true;
    // Declared after `c`, so an early return releases the lock before the connection is destroyed.
    // The destructor takes the lock itself and then stops the loop, which must not be done with
    // the lock held.
    Lock lock(*c);
    // No autospawn: recording never starts a sound server as a side effect, and
    // the spawn would not be bounded.
    if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return Err("connect failed: " + context_error(c->ctx_));
    // Each state change signals the loop and the condition is checked again. A refused connection
    // ends in the failed state and returns at once instead of using up the bound.
    auto end = c->wait_locked([&] { return pa_context_get_state(c->ctx_) == PA_CONTEXT_READY; });
    if (end == WaitEnd::Timeout) return Err(std::string("timeout connecting to the sound server"));
    if (end == WaitEnd::ContextFailed) return Err("connect failed: " + context_error(c->ctx_));
    return c;
  }

  // The order matters: the context is taken down under the lock while the thread still runs, the
  // thread is stopped with the lock released because it needs the lock to finish, and the loop is
  // freed last. It must not run on the loop's own thread, which cannot stop itself.
  ~PulseConnection() {
    if (!loop_) return;
    if (started_) pa_threaded_mainloop_lock(loop_);
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (started_) {
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
    }
    pa_threaded_mainloop_free(loop_);
  }

  // For callers outside the loop's thread only. Callbacks already run under this lock, and
  // pa_threaded_mainloop_lock must not be called from them. The connection has to outlive the
  // object, which keeps the bare loop pointer.
  class Lock {
   public:
    explicit Lock(PulseConnection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  pa_context* context() const { return ctx_; }
  const PulseHostOptions& options() const { return options_; }
  // Call with the lock held. The 0 means that the loop's thread goes on without waiting for the
  // woken thread to acknowledge.
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // The states passed through while connecting count as alive, so open() can wait with the same
  // check.
  bool context_alive() const {
    auto s = pa_context_get_state(ctx_);
    return s != PA_CONTEXT_FAILED && s != PA_CONTEXT_TERMINATED;
  }

  // With the lock held: waits (releasing it meanwhile) until `done`, the
  // context's failure or the bound, whichever comes first.
  WaitEnd wait_locked(const std::function<bool()>& done) {
    // A condition that already holds needs no timer and is Done even if the context has failed
    // since.
    if (done()) return WaitEnd::Done;
    struct Timer {
      pa_threaded_mainloop* loop;
      bool expired = false;
    } timer{loop_};
    timeval tv;
    pa_gettimeofday(&tv);
    // The deadline is an absolute time. A bound of 5000 ms adds 5000 * 1000 = 5,000,000
    // microseconds to now.
    pa_timeval_add(&tv, static_cast<pa_usec_t>(options_.wait_bound.count()) * PA_USEC_PER_MSEC);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    pa_time_event* ev = api->time_new(
        api, &tv,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* u) {
          auto* t = static_cast<Timer*>(u);
          // The flag alone would not end the wait: the signal after it wakes the waiting thread,
          // which then sees the flag.
          t->expired = true;
          pa_threaded_mainloop_signal(t->loop, 0);
        },
        &timer);
    WaitEnd end = WaitEnd::Done;
    // The condition is tested ahead of the context and the timer, so an answer that arrives
    // together with the deadline still counts as Done. The loop is needed because a signal wakes
    // every waiter on this connection, whatever it was meant for.
    while (!done()) {
      if (!context_alive()) {
        end = WaitEnd::ContextFailed;
        break;
      }
      if (timer.expired) {
        end = WaitEnd::Timeout;
        break;
      }
      pa_threaded_mainloop_wait(loop_);
    }
    // The event points at `timer` on this stack, so it has to be freed before returning. The lock
    // is held again here, so its callback cannot be running.
    api->time_free(ev);
    return end;
  }

  // With the lock held: waits for an operation whose callback sets `done`.
  Result<void, std::string> finish_locked(pa_operation* op, const std::function<bool()>& done,
                                          std::string_view what) {
    // A null operation means that the request could not be issued, so no callback will come and
    // there is nothing to release.
    if (!op) return Err(fmt::format("{} failed: {}", what, context_error(ctx_)));
    auto end = wait_locked(done);
    // The callback writes to a query on the caller's stack. Cancelling makes sure that a late
    // reply does not call it after the caller has returned.
    if (end != WaitEnd::Done) pa_operation_cancel(op);
    // Needed on each path: cancelling does not give up the reference held here.
    pa_operation_unref(op);
    if (end == WaitEnd::Timeout) return Err(fmt::format("timeout {}", what));
    if (end == WaitEnd::ContextFailed)
      return Err(fmt::format("{} failed: {}", what, context_error(ctx_)));
    return {};
  }

 private:
  explicit PulseConnection(PulseHostOptions o) : options_(std::move(o)) {}

  // Passes on no state; the woken waiter reads the context's state itself.
  static void on_context_state(pa_context*, void* u) { static_cast<PulseConnection*>(u)->signal(); }

  PulseHostOptions options_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
};

using ConnectionPtr = std::shared_ptr<PulseConnection>;

// An owned copy of the server's answer, because the pa_*_info structures and their strings are
// valid only during the callback.
struct EndpointInfo {
  std::string name;                        // the server's name of the source or sink
  std::optional<std::string> description;  // what the user sees
  bool monitor = false;                    // a source that is a sink's monitor
  std::string monitor_source;              // sinks: the source that records them
  pa_sample_spec spec{};
  pa_channel_map map{};
};

// Works for pa_source_info and pa_sink_info alike, whose fields used here have the same names. The
// monitor fields differ, so on_source and on_sink fill them in afterwards.
template <class Info>
EndpointInfo endpoint_of(const Info* i) {
  EndpointInfo e;
  e.name = i->name ? i->name : "";
  if (i->description) e.description = i->description;
  e.spec = i->sample_spec;
  e.map = i->channel_map;
  return e;
}

// An empty string means that the server named no default, which the host answers with a null
// device.
struct ServerDefaults {
  std::string sink;
  std::string source;
};

// Call with the lock held. The query can live on this stack because finish_locked returns only
// once the callback has run or the operation is cancelled.
Result<ServerDefaults, std::string> server_defaults_locked(PulseConnection& c) {
  struct Query {
    PulseConnection* conn = nullptr;
    bool done = false;
    ServerDefaults out{};
  } q{&c};
  auto* op = pa_context_get_server_info(
      c.context(),
      [](pa_context*, const pa_server_info* i, void* u) {
        auto* q = static_cast<Query*>(u);
        if (i) {
          if (i->default_sink_name) q->out.sink = i->default_sink_name;
          if (i->default_source_name) q->out.source = i->default_source_name;
        }
        // Set even when no info came, or the caller would wait until the bound for a reply that
        // has already arrived.
        q->done = true;
        q->conn->signal();
      },
      &q);
  if (auto r = c.finish_locked(
          op, [&] { return q.done; }, "reading the server info");
      !r)
    return Err(r.error());
  return q.out;
}

// Shared by the source and sink queries: each reply with an entry adds to `found`, and the closing
// reply sets `done`.
struct EndpointQuery {
  PulseConnection* conn = nullptr;
  bool done = false;
  std::vector<EndpointInfo> found{};
};

// Runs once per source with eol 0 and once more with a nonzero eol, when `i` must not be read. A
// negative eol reports an error, such as an unknown name, and ends the query just the same.
void on_source(pa_context*, const pa_source_info* i, int eol, void* u) {
  auto* q = static_cast<EndpointQuery*>(u);
  if (eol != 0) {
    q->done = true;
    q->conn->signal();
    return;
  }
  EndpointInfo e = endpoint_of(i);
  // For a monitor this field holds the index of its sink; for other sources it is
  // PA_INVALID_INDEX.
  e.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
  q->found.push_back(std::move(e));
}

// Follows the same protocol as on_source, but notes the name of the sink's monitor, which
// build_input_stream later records from.
void on_sink(pa_context*, const pa_sink_info* i, int eol, void* u) {
  auto* q = static_cast<EndpointQuery*>(u);
  if (eol != 0) {
    q->done = true;
    q->conn->signal();
    return;
  }
  EndpointInfo e = endpoint_of(i);
  if (i->monitor_source_name) e.monitor_source = i->monitor_source_name;
  q->found.push_back(std::move(e));
}

// Call with the lock held. Monitors are included here and left out by input_devices.
Result<std::vector<EndpointInfo>, std::string> all_sources_locked(PulseConnection& c) {
  EndpointQuery q{&c};
  auto* op = pa_context_get_source_info_list(c.context(), &on_source, &q);
  if (auto r = c.finish_locked(
          op, [&] { return q.done; }, "listing the sources");
      !r)
    return Err(r.error());
  return std::move(q.found);
}

// None when the server has no such source or sink.
Result<std::optional<EndpointInfo>, std::string> endpoint_by_name_locked(PulseConnection& c,
                                                                         const std::string& name,
                                                                         bool sink) {
  EndpointQuery q{&c};
  auto* op = sink ? pa_context_get_sink_info_by_name(c.context(), name.c_str(), &on_sink, &q)
                  : pa_context_get_source_info_by_name(c.context(), name.c_str(), &on_source, &q);
  if (auto r = c.finish_locked(
          op, [&] { return q.done; }, "reading a device");
      !r)
    return Err(r.error());
  // An unknown name ends the query with nothing found and not with a failed operation, so it comes
  // out here and not as an error above.
  if (q.found.empty()) return std::optional<EndpointInfo>();
  return std::optional<EndpointInfo>(std::move(q.found.front()));
}

// PulseAudio holds `this` as a raw pointer, so the object must not move while connected. The order
// is: set the callback fields, connect(), then play(), which uses stream_ unchecked and so needs a
// successful connect().
class PulseStream final : public AudioStream {
 public:
  PulseStream(ConnectionPtr conn, SampleFormat format) : conn_(std::move(conn)), format_(format) {}

  // stream_ is null if connect() failed or never ran. conn_ is released only after this body, so
  // the lock is free again before the connection can be destroyed with it.
  ~PulseStream() override {
    if (!stream_) return;
    PulseConnection::Lock lock(*conn_);
    detach_locked();
  }

  Result<void, std::string> play() override {
    PulseConnection::Lock lock(*conn_);
    struct Query {
      PulseConnection* conn;
      bool done = false;
      bool success = false;
    } q{conn_.get()};
    // The 0 uncorks the stream that connect() left paused.
    auto* op = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* u) {
          auto* q = static_cast<Query*>(u);
          q->success = success != 0;
          q->done = true;
          q->conn->signal();
        },
        &q);
    if (auto r = conn_->finish_locked(
            op, [&] { return q.done; }, "starting the stream");
        !r)
      return r;
    // The operation can complete and still report that the server refused it, which finish_locked
    // does not see.
    if (!q.success) return Err("starting the stream failed: " + context_error(conn_->context()));
    return {};
  }

  // Creates and connects the stream and waits until it is ready (corked).
  Result<void, std::string> connect(const std::string& device, const EndpointInfo& endpoint,
                                    const StreamConfig& config, bool record) {
    auto pf = pulse_format(config.format);
    if (!pf)
      return Err(fmt::format("unsupported sample format {}", sample_format_name(config.format)));
    // The cast keeps only the low eight bits: 258 channels would become a valid-looking 2. The
    // check below therefore tests config.channels itself against PA_CHANNELS_MAX as well as the
    // narrowed specification.
    pa_sample_spec ss{*pf, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&ss))
      return Err(fmt::format("invalid stream configuration rate={} channels={}", config.sample_rate,
                             config.channels));
    // The device's own map fits only if the channel counts agree. Asking a stereo device for one
    // channel, for example, takes a default map for one channel instead.
    pa_channel_map map = endpoint.map;
    if (map.channels != ss.channels)
      pa_channel_map_init_extend(&map, ss.channels, PA_CHANNEL_MAP_DEFAULT);

    PulseConnection::Lock lock(*conn_);
    stream_ = pa_stream_new(conn_->context(),
                            record ? "Kestrovale recording" : "Kestrovale silence", &ss, &map);
    if (!stream_) return Err("creating the stream failed: " + context_error(conn_->context()));
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    // In microseconds: 20 ms give 20,000. At 48,000 Hz with two F32 channels that is 48,000 * 8 *
    // 0.02 = 7680 bytes per fragment.
    const pa_usec_t fragment = static_cast<pa_usec_t>(conn_->options().fragment_ms) * 1000;
    pa_buffer_attr attr;
    // The largest 32-bit value leaves a field to the server. Below, only the field that sets the
    // latency of the chosen direction is replaced.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // Without a latency request the server hands out seconds at a time.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                                PA_STREAM_START_CORKED);
    int rc;
    if (record) {
      attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragment, &ss));
      pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
      rc = pa_stream_connect_record(stream_, device.c_str(), &attr, flags);
    } else {
      // Playback buffers two fragments: 40 ms at the default, or 15,360 bytes for 48,000 Hz stereo
      // F32.
      attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(fragment * 2, &ss));
      pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
      rc = pa_stream_connect_playback(stream_, device.c_str(), &attr, flags, nullptr, nullptr);
    }
    if (rc < 0) {
      // The text is taken first because disconnecting in detach_locked() can change the context's
      // error.
      std::string text = "connecting the stream failed: " + context_error(conn_->context());
      detach_locked();
      return Err(std::move(text));
    }
    // A failed stream has to end the wait too. The context can stay alive when only the stream is
    // refused, and the wait would otherwise last until the bound.
    bool failed = false;
    auto end = conn_->wait_locked([&] {
      auto s = pa_stream_get_state(stream_);
      failed = s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED;
      return failed || s == PA_STREAM_READY;
    });
    if (end != PulseConnection::WaitEnd::Done || failed) {
      std::string text = end == PulseConnection::WaitEnd::Timeout
                             ? std::string("timeout waiting for the stream")
                             : "the stream failed: " + context_error(conn_->context());
      detach_locked();
      return Err(std::move(text));
    }
    // From here on_state reports a failure through `error`; before this, connect() returns it to
    // the caller.
    ready_ = true;
    return {};
  }

  // To be set before connect() and left alone afterwards: the loop's thread reads them without
  // further checks on who changes them.
  InputDataFn input;
  OutputDataFn output;
  StreamErrorFn error;

 private:
  // Callbacks are removed before disconnecting, so the resulting state change does not come back
  // as a reported failure. Needs the lock and a non-null stream_.
  void detach_locked() {
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  // Signals on each change, because connect() may be waiting, but calls `error` at most once and
  // only for a stream that had become ready.
  static void on_state(pa_stream* s, void* u) {
    auto* self = static_cast<PulseStream*>(u);
    self->conn_->signal();
    if (!self->ready_ || self->reported_) return;
    auto st = pa_stream_get_state(s);
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
      self->reported_ = true;
      if (self->error) self->error("the stream failed: " + context_error(self->conn_->context()));
    }
  }

  template <class T>
  void deliver(const void* data, std::size_t bytes) {
    const std::size_t count = bytes / sizeof(T);
    // A span of T needs aligned data, so a misaligned block is copied into 64-bit words, rounded
    // up: 5 I16 samples are 10 bytes, and (10 + 7) / 8 = 2 words. Bytes short of a whole sample
    // are left out. The span is valid only during the callback.
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(T) != 0) {
      scratch_.resize((count * sizeof(T) + 7) / 8);
      std::memcpy(scratch_.data(), data, count * sizeof(T));
      data = scratch_.data();
    }
    input(InputSamples(std::span<const T>(static_cast<const T*>(data), count)));
  }

  static void on_read(pa_stream* s, std::size_t, void* u) {
    auto* self = static_cast<PulseStream*>(u);
    const void* data = nullptr;
    std::size_t bytes = 0;
    // One callback may stand for several fragments, so the queue is read until it is empty. A peek
    // with zero bytes means empty and must not be followed by a drop.
    while (pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
      // A hole (no data) is dropped: the server lost nothing we could use.
      if (data && self->input) {
        switch (self->format_) {
          case SampleFormat::I16:
            self->deliver<std::int16_t>(data, bytes);
            break;
          case SampleFormat::I32:
            self->deliver<std::int32_t>(data, bytes);
            break;
          // Only F32 gets here, since build_input_stream lets through just I16, I32 and F32.
          default:
            self->deliver<float>(data, bytes);
            break;
        }
      }
      // Holes are dropped as well; without this the next peek would return the same fragment and
      // the loop would not end.
      pa_stream_drop(s);
    }
  }

  static void on_write(pa_stream* s, std::size_t nbytes, void* u) {
    auto* self = static_cast<PulseStream*>(u);
    void* buffer = nullptr;
    std::size_t bytes = nbytes;
    // `bytes` goes in as the wanted size and comes back as the size of the buffer granted, so the
    // callback and the write below use the returned value.
    if (pa_stream_begin_write(s, &buffer, &bytes) < 0 || !buffer || bytes == 0) return;
    if (self->output)
      self->output(std::span<std::uint8_t>(static_cast<std::uint8_t*>(buffer), bytes));
    pa_stream_write(s, buffer, bytes, nullptr, 0, PA_SEEK_RELATIVE);
  }

  ConnectionPtr conn_;
  SampleFormat format_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  bool reported_ = false;
  std::vector<std::uint64_t> scratch_;
};

// Answers from the EndpointInfo taken at lookup and does not ask the server again, so a later
// change of rate or format there is not seen.
class PulseDevice final : public AudioDevice {
 public:
  PulseDevice(ConnectionPtr conn, EndpointInfo info, bool sink)
      : conn_(std::move(conn)), info_(std::move(info)), sink_(sink) {}

  Result<std::string, std::string> name() override {
    if (!info_.description) return Err(std::string("the device has no description"));
    return *info_.description;
  }

  // Also answers for a sink, because build_input_stream can capture one through its monitor.
  Result<StreamConfig, ConfigError> default_input_config() override { return config(); }

  Result<StreamConfig, ConfigError> default_output_config() override {
    if (!sink_) return Err(ConfigError{false, "not an output device"});
    return config();
  }

  Result<std::unique_ptr<AudioStream>, std::string> build_input_stream(
      const StreamConfig& config, InputDataFn data, StreamErrorFn error) override {
    // Narrower than InputSamples, which can also hold unsigned 16-bit samples; those are refused
    // here.
    if (config.format != SampleFormat::I16 && config.format != SampleFormat::I32 &&
        config.format != SampleFormat::F32)
      return Err(fmt::format("unsupported sample format {}", sample_format_name(config.format)));
    auto stream = std::make_unique<PulseStream>(conn_, config.format);
    stream->input = std::move(data);
    stream->error = std::move(error);
    // A sink cannot be recorded itself, so its monitor source is opened in its place.
    const std::string& source = sink_ ? info_.monitor_source : info_.name;
    // On failure connect() has already detached the stream, so destroying it here does nothing
    // more.
    if (auto r = stream->connect(source, info_, config, true); !r) return Err(r.error());
    return std::unique_ptr<AudioStream>(std::move(stream));
  }

  Result<std::unique_ptr<AudioStream>, std::string> build_output_stream_raw(
      const StreamConfig& config, OutputDataFn data, StreamErrorFn error) override {
    if (!sink_) return Err(std::string("not an output device"));
    auto stream = std::make_unique<PulseStream>(conn_, config.format);
    stream->output = std::move(data);
    stream->error = std::move(error);
    if (auto r = stream->connect(info_.name, info_, config, false); !r) return Err(r.error());
    return std::unique_ptr<AudioStream>(std::move(stream));
  }

 private:
  Result<StreamConfig, ConfigError> config() const {
    StreamConfig c;
    c.sample_rate = info_.spec.rate;
    c.channels = info_.spec.channels;
    c.format = format_of(info_.spec.format);
    return c;
  }

  ConnectionPtr conn_;
  EndpointInfo info_;
  bool sink_;
};

// Keeps only options, so each call starts from a new connection. The bound applies to each wait:
// finding a default device connects, reads the defaults and reads the device, which at 5 s each
// can take about 15 s.
class PulseAudioHost final : public AudioHost {
 public:
  explicit PulseAudioHost(PulseHostOptions o) : options_(std::move(o)) {}

  Result<DevicePtr, std::string> default_input_device() override {
    auto conn = PulseConnection::open(options_);
    if (!conn) return Err(conn.error());
    // Declared after `conn`, so it is released before the connection's last reference can go when
    // the lookup finds nothing.
    PulseConnection::Lock lock(**conn);
    auto defaults = server_defaults_locked(**conn);
    if (!defaults) return Err(defaults.error());
    if (defaults->source.empty()) return DevicePtr();
    auto source = endpoint_by_name_locked(**conn, defaults->source, false);
    if (!source) return Err(source.error());
    // A monitor records what is played: never a microphone.
    if (!*source || (*source)->monitor) return DevicePtr();
    return DevicePtr(std::make_shared<PulseDevice>(*conn, std::move(**source), false));
  }

  Result<std::vector<DevicePtr>, std::string> input_devices() override {
    auto conn = PulseConnection::open(options_);
    if (!conn) return Err(conn.error());
    PulseConnection::Lock lock(**conn);
    auto sources = all_sources_locked(**conn);
    if (!sources) return Err(sources.error());
    std::vector<DevicePtr> out;
    for (auto& s : *sources) {
      if (s.monitor) continue;
      // The devices share this one connection, which stays open while any of them or their streams
      // exists.
      out.push_back(std::make_shared<PulseDevice>(*conn, std::move(s), false));
    }
    return out;
  }

  Result<DevicePtr, std::string> default_output_device() override {
    auto conn = PulseConnection::open(options_);
    if (!conn) return Err(conn.error());
    PulseConnection::Lock lock(**conn);
    auto defaults = server_defaults_locked(**conn);
    if (!defaults) return Err(defaults.error());
    if (defaults->sink.empty()) return DevicePtr();
    auto sink = endpoint_by_name_locked(**conn, defaults->sink, true);
    if (!sink) return Err(sink.error());
    // A sink without a monitor counts as no device, so build_input_stream has a source to record
    // for each sink handed out.
    if (!*sink || (*sink)->monitor_source.empty()) return DevicePtr();
    return DevicePtr(std::make_shared<PulseDevice>(*conn, std::move(**sink), true));
  }

 private:
  PulseHostOptions options_;
};

}  // namespace

// Does not contact the server, so an unreachable one shows up only at the first lookup.
std::shared_ptr<AudioHost> pulse_audio_host(PulseHostOptions options) {
  return std::make_shared<PulseAudioHost>(std::move(options));
}

}  // namespace kv::platform::audio
