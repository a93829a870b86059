#include "audio/pulse/pulse_device_host.h"

#include "audio/pulse/record_drain.h"
#include "audio/resampler.h"

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace cvn::audio {
namespace {

// Longest wait for one answer of the server; a stuck server fails the call
// instead of hanging the capture start.
constexpr pa_usec_t SERVER_ANSWER_TIMEOUT = 5 * PA_USEC_PER_SEC;
constexpr pa_usec_t FRAGMENT_USEC = 10 * PA_USEC_PER_MSEC;

DeviceError error_from_pa(int code) {
    switch (code) {
        case PA_ERR_ACCESS:
        case PA_ERR_AUTHKEY:
            return {DeviceErrorKind::PermissionDenied, {}};
        case PA_ERR_CONNECTIONREFUSED:
        case PA_ERR_INVALIDSERVER:
        case PA_ERR_CONNECTIONTERMINATED:
        case PA_ERR_TIMEOUT:
            return {DeviceErrorKind::HostNotAvailable, {}};
        case PA_ERR_NOENTITY:
        case PA_ERR_KILLED:
            return {DeviceErrorKind::DeviceNotAvailable, {}};
        case PA_ERR_INVALID:
            return {DeviceErrorKind::InvalidArgument, {}};
        case PA_ERR_BUSY:
            return {DeviceErrorKind::DeviceBusy, {}};
        case PA_ERR_TOOLARGE:
            return {DeviceErrorKind::ConfigNotSupported, {}};
        case PA_ERR_NOTSUPPORTED:
        case PA_ERR_NOTIMPLEMENTED:
            return {DeviceErrorKind::OperationNotSupported, {}};
        case PA_ERR_BADSTATE:
            return {DeviceErrorKind::StreamInvalidated, {}};
        default:
            break;
    }
    const char* what = pa_strerror(code);
    return {DeviceErrorKind::BackendUnclassified,
            std::string("The audio backend returned an unclassified error (") + (what ? what : "unknown") + ")."};
}

class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

enum class WaitEnd { Done, ContextFailed, TimedOut };

// One server connection on its own threaded main loop.
class Connection {
public:
    static Result<std::shared_ptr<Connection>> open() {
        std::shared_ptr<Connection> c(new Connection());
        c->loop_ = pa_threaded_mainloop_new();
        if (!c->loop_) return device_failure({DeviceErrorKind::ResourceLimit, {}});
        pa_threaded_mainloop_set_name(c->loop_, "audio-device");
        c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "Corvane Desktop");
        if (!c->context_) return device_failure({DeviceErrorKind::ResourceLimit, {}});
        pa_context_set_state_callback(c->context_, &Connection::on_state, c->loop_);
        // No autospawn: starting a sound server is the desktop session's job.
        if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return device_failure(connect_error(pa_context_errno(c->context_)));
        }
        if (pa_threaded_mainloop_start(c->loop_) < 0) return device_failure({DeviceErrorKind::ResourceLimit, {}});
        LoopLock lock(c->loop_);
        const WaitEnd end =
            c->wait([&] { return pa_context_get_state(c->context_) == PA_CONTEXT_READY; }, SERVER_ANSWER_TIMEOUT);
        if (end == WaitEnd::TimedOut) return device_failure({DeviceErrorKind::HostNotAvailable, {}});
        if (end == WaitEnd::ContextFailed) return device_failure(connect_error(pa_context_errno(c->context_)));
        return c;
    }

    ~Connection() {
        if (!loop_) return;
        if (context_) {
            LoopLock lock(loop_);
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    // With the loop locked: waits until done() holds, the connection fails or
    // the time-out passes. Every callback of interest signals the loop.
    WaitEnd wait(const std::function<bool()>& done, pa_usec_t timeout) {
        struct Alarm {
            pa_threaded_mainloop* loop;
            bool fired = false;
        } alarm{loop_};
        pa_time_event* timer = pa_context_rttime_new(
            context_, pa_rtclock_now() + timeout,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
                auto* a = static_cast<Alarm*>(user);
                a->fired = true;
                pa_threaded_mainloop_signal(a->loop, 0);
            },
            &alarm);
        WaitEnd end = WaitEnd::Done;
        while (!done()) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
                end = WaitEnd::ContextFailed;
                break;
            }
            if (alarm.fired || !timer) {
                end = WaitEnd::TimedOut;
                break;
            }
            pa_threaded_mainloop_wait(loop_);
        }
        if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
        return end;
    }

    // With the loop locked: runs one introspection operation to its end.
    Status finish(pa_operation* op, const bool& done) {
        if (!op) return device_failure(error_from_pa(pa_context_errno(context_)));
        const WaitEnd end = wait([&] { return done; }, SERVER_ANSWER_TIMEOUT);
        if (end != WaitEnd::Done) pa_operation_cancel(op);
        pa_operation_unref(op);
        if (end == WaitEnd::TimedOut) return device_failure({DeviceErrorKind::HostNotAvailable, {}});
        if (end == WaitEnd::ContextFailed) return device_failure({DeviceErrorKind::HostNotAvailable, {}});
        return {};
    }

private:
    Connection() = default;

    static DeviceError connect_error(int code) {
        // Whatever stops a connection from coming up means there is no server
        // to talk to, except a refused login.
        DeviceError error = error_from_pa(code);
        if (error.kind != DeviceErrorKind::PermissionDenied) error = {DeviceErrorKind::HostNotAvailable, {}};
        return error;
    }

    static void on_state(pa_context*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

struct ServerDefaults {
    bool done = false;
    pa_threaded_mainloop* loop = nullptr;
    std::string sink;
    std::string source;
};

struct DeviceInfo {
    bool done = false;
    pa_threaded_mainloop* loop = nullptr;
    int error = PA_OK;
    bool found = false;
    pa_sample_spec spec{};
    pa_channel_map map{};
    bool is_monitor = false;     // sources: the monitor of a sink
    std::string monitor_source;  // sinks: the name of their monitor
};

Result<ServerDefaults> query_defaults(Connection& c) {
    ServerDefaults d;
    d.loop = c.loop();
    pa_operation* op = pa_context_get_server_info(
        c.context(),
        [](pa_context*, const pa_server_info* info, void* user) {
            auto* out = static_cast<ServerDefaults*>(user);
            if (info && info->default_sink_name) out->sink = info->default_sink_name;
            if (info && info->default_source_name) out->source = info->default_source_name;
            out->done = true;
            pa_threaded_mainloop_signal(out->loop, 0);
        },
        &d);
    if (auto s = c.finish(op, d.done); !s) return fail(s.error());
    return d;
}

// One device by name; `Info` is pa_source_info or pa_sink_info.
template <class Info>
Result<DeviceInfo> query_device(Connection& c, const std::string& name,
                                pa_operation* (*get)(pa_context*, const char*,
                                                     void (*)(pa_context*, const Info*, int, void*), void*)) {
    DeviceInfo info;
    info.loop = c.loop();
    pa_operation* op = get(
        c.context(), name.c_str(),
        [](pa_context* ctx, const Info* i, int eol, void* user) {
            auto* out = static_cast<DeviceInfo*>(user);
            if (eol < 0) out->error = pa_context_errno(ctx);
            if (i) {
                out->found = true;
                out->spec = i->sample_spec;
                out->map = i->channel_map;
                if constexpr (std::is_same_v<Info, pa_source_info>)
                    out->is_monitor = i->monitor_of_sink != PA_INVALID_INDEX;
                else if (i->monitor_source_name)
                    out->monitor_source = i->monitor_source_name;
            }
            if (eol != 0) {
                out->done = true;
                pa_threaded_mainloop_signal(out->loop, 0);
            }
        },
        &info);
    if (auto s = c.finish(op, info.done); !s) return fail(s.error());
    return info;
}

Result<DeviceInfo> query_source(Connection& c, const std::string& name) {
    return query_device<pa_source_info>(c, name, pa_context_get_source_info_by_name);
}

Result<DeviceInfo> query_sink(Connection& c, const std::string& name) {
    return query_device<pa_sink_info>(c, name, pa_context_get_sink_info_by_name);
}

// The sample type a stream of this source is built with. The server converts
// to any of its formats for the client, so a format the input streams have no
// type for (24-bit, A-law, mu-law) is asked for as float.
std::string format_name(pa_sample_format_t format) {
    switch (format) {
        case PA_SAMPLE_U8:
            return "u8";
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE:
            return "i16";
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE:
            return "i32";
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE:
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE:
        case PA_SAMPLE_ALAW:
        case PA_SAMPLE_ULAW:
            return "f32";
        default:
            return "unknown";
    }
}

// The rate a stream of this source is built with: the source's own, or, where
// the stream resampler would refuse it, one the server resamples to.
std::uint32_t stream_rate(std::uint32_t source_rate) {
    constexpr std::uint32_t FALLBACK_RATE = 48000;
    return resampler_takes_rate(source_rate) ? source_rate : FALLBACK_RATE;
}

// The server's format for each sample type a stream can be built with, in the
// order of InputDataCallback; PA_SAMPLE_INVALID where it has none. The server
// converts the source's byte order to ours.
constexpr pa_sample_format_t PA_FORMAT_OF_TYPE[] = {
    PA_SAMPLE_INVALID, PA_SAMPLE_S16NE,   PA_SAMPLE_S32NE,     PA_SAMPLE_U8,
    PA_SAMPLE_INVALID, PA_SAMPLE_INVALID, PA_SAMPLE_FLOAT32NE,
};
static_assert(std::size(PA_FORMAT_OF_TYPE) == std::variant_size_v<InputDataCallback>);

class PulseStream : public DeviceStream {
public:
    PulseStream(std::shared_ptr<Connection> connection, InputDataCallback data, StreamErrorCallback error)
        : connection_(std::move(connection)), data_(std::move(data)), error_(std::move(error)) {}

    ~PulseStream() override {
        {
            LoopLock lock(connection_->loop());
            if (following_) pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
            for (pa_operation* op : operations_) {
                pa_operation_cancel(op);
                pa_operation_unref(op);
            }
            operations_.clear();
            close(next_);
            close(stream_);
        }
        // The last owner of the connection stops its main loop here; no
        // callback runs after this.
        connection_.reset();
    }

    // With the loop locked.
    Status connect(const std::string& source, const pa_sample_spec& spec, const pa_channel_map& map) {
        spec_ = spec;
        map_ = map;
        stream_ = open(source, true);
        if (!stream_) return device_failure(error_from_pa(pa_context_errno(connection_->context())));
        const WaitEnd end = connection_->wait(
            [&] {
                const auto state = pa_stream_get_state(stream_);
                return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
            },
            SERVER_ANSWER_TIMEOUT);
        if (end == WaitEnd::TimedOut) return device_failure({DeviceErrorKind::HostNotAvailable, {}});
        if (end == WaitEnd::ContextFailed) return device_failure({DeviceErrorKind::DeviceNotAvailable, {}});
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
            return device_failure(error_from_pa(pa_context_errno(connection_->context())));
        }
        ready_ = true;
        return {};
    }

    // With the loop locked, after connect(): from now on the stream records
    // the monitor of whatever sink is the server's default (a headset that
    // connects becomes the default sink). On a change it opens the new
    // monitor with the same format and, once that is ready, drops the old
    // one; if the new one cannot be opened, the stream fails.
    Status follow_default_sink(const std::string& sink) {
        sink_ = sink;
        following_ = true;
        pa_context* ctx = connection_->context();
        pa_context_set_subscribe_callback(ctx, &PulseStream::on_event, this);
        struct Ack {
            pa_threaded_mainloop* loop;
            bool done = false;
            bool success = false;
        } ack{connection_->loop()};
        pa_operation* op = pa_context_subscribe(
            ctx, PA_SUBSCRIPTION_MASK_SERVER,
            [](pa_context*, int success, void* user) {
                auto* a = static_cast<Ack*>(user);
                a->success = success != 0;
                a->done = true;
                pa_threaded_mainloop_signal(a->loop, 0);
            },
            &ack);
        if (auto s = connection_->finish(op, ack.done); !s) return s;
        if (!ack.success) return device_failure(error_from_pa(pa_context_errno(ctx)));
        // The default may have moved between the lookup and the subscription.
        check_default_sink();
        return {};
    }

    Status play() override {
        LoopLock lock(connection_->loop());
        if (!stream_ || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
            return device_failure({DeviceErrorKind::DeviceNotAvailable, {}});
        }
        struct Cork {
            pa_threaded_mainloop* loop;
            bool done = false;
            bool success = false;
        } cork{connection_->loop()};
        pa_operation* op = pa_stream_cork(
            stream_, 0,
            [](pa_stream*, int success, void* user) {
                auto* c = static_cast<Cork*>(user);
                c->success = success != 0;
                c->done = true;
                pa_threaded_mainloop_signal(c->loop, 0);
            },
            &cork);
        if (auto s = connection_->finish(op, cork.done); !s) return s;
        if (!cork.success) return device_failure(error_from_pa(pa_context_errno(connection_->context())));
        playing_ = true;
        if (next_) track(pa_stream_cork(next_, 0, nullptr, nullptr));
        return {};
    }

private:
    // With the loop locked: a record stream on `source` in this stream's
    // format, in 10 ms fragments, never moved by the server.
    pa_stream* open(const std::string& source, bool corked) {
        pa_stream* s = pa_stream_new(connection_->context(), "audio capture", &spec_, &map_);
        if (!s) return nullptr;
        pa_stream_set_state_callback(s, &PulseStream::on_state, this);
        pa_stream_set_read_callback(s, &PulseStream::on_read, this);
        pa_stream_set_overflow_callback(s, &PulseStream::on_overflow, this);
        // The server's default fragment is about 2 s: far too coarse for
        // pairing the two sources, so ask for 10 ms.
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(FRAGMENT_USEC, &spec_));
        auto flags = PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE;
        if (corked) flags |= PA_STREAM_START_CORKED;
        if (pa_stream_connect_record(s, source.c_str(), &attr, static_cast<pa_stream_flags_t>(flags)) < 0) {
            close(s);
            return nullptr;
        }
        return s;
    }

    // With the loop locked.
    static void close(pa_stream*& s) {
        if (!s) return;
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_set_read_callback(s, nullptr, nullptr);
        pa_stream_set_overflow_callback(s, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) pa_stream_disconnect(s);
        pa_stream_unref(s);
        s = nullptr;
    }

    // Keeps a running operation so that the destructor can cancel it before
    // its callback could reach a stream that is gone.
    void track(pa_operation* op) {
        std::erase_if(operations_, [](pa_operation* o) {
            if (pa_operation_get_state(o) == PA_OPERATION_RUNNING) return false;
            pa_operation_unref(o);
            return true;
        });
        if (op) operations_.push_back(op);
    }

    void check_default_sink() {
        track(pa_context_get_server_info(connection_->context(), &PulseStream::on_server_info, this));
    }

    static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* user) {
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
        static_cast<PulseStream*>(user)->check_default_sink();
    }

    static void on_server_info(pa_context* ctx, const pa_server_info* info, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        if (self->failed_ || !info) return;
        const std::string sink = info->default_sink_name ? info->default_sink_name : "";
        // No default sink at all: the old one is going away and fails the
        // stream by itself.
        if (sink.empty() || sink == (self->next_ ? self->next_sink_ : self->sink_)) return;
        self->track(pa_context_get_sink_info_by_name(ctx, sink.c_str(), &PulseStream::on_sink_info, self));
    }

    static void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        if (self->failed_) return;
        if (info) {
            const std::string monitor = info->monitor_source_name ? info->monitor_source_name : "";
            if (monitor.empty()) {
                self->fail_stream();
                return;
            }
            self->switch_to(info->name, monitor);
            return;
        }
        // The sink went away before we could look at it: the server names a
        // new default, and its change event brings us back here.
        (void)eol;
    }

    void switch_to(const std::string& sink, const std::string& monitor) {
        close(next_);
        next_ = open(monitor, !playing_);
        next_sink_ = sink;
        if (!next_) fail_stream();
    }

    // One report, and the stream stays where it was (the processor ends the
    // session on it).
    void fail_stream() {
        if (failed_) return;
        failed_ = true;
        close(next_);
        report(DeviceError{DeviceErrorKind::DeviceNotAvailable, {}});
    }

    static void on_state(pa_stream* s, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        pa_threaded_mainloop_signal(self->connection_->loop(), 0);
        const auto state = pa_stream_get_state(s);
        if (s == self->next_) {
            if (state == PA_STREAM_READY) {
                close(self->stream_);
                self->stream_ = self->next_;
                self->next_ = nullptr;
                self->sink_ = self->next_sink_;
            } else if (!PA_STREAM_IS_GOOD(state)) {
                self->fail_stream();
            }
            return;
        }
        // One report per failure: a failed stream never comes back, and a
        // dying server fails it only once.
        if (s == self->stream_ && self->ready_ && !self->failed_ &&
            (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
            self->failed_ = true;
            self->report(DeviceError{DeviceErrorKind::DeviceNotAvailable, {}});
        }
    }

    static void on_overflow(pa_stream* s, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        if (s == self->stream_) self->report(DeviceError{DeviceErrorKind::BufferUnderrunOrOverrun, {}});
    }

    // The callbacks run inside the server library's C code, which no
    // exception may cross: a failing callback (out of memory) loses only the
    // buffer or the report in hand.
    void report(const DeviceError& error) noexcept {
        try {
            error_(error);
        } catch (...) {
        }
    }

    // Audio of a replacement that is not ready yet is read and dropped.
    static void on_read(pa_stream* s, std::size_t, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        const bool current = s == self->stream_;
        try {
            pulse::drain_record_stream(
                [s](pulse::RecordFragment& f) { return pa_stream_peek(s, &f.data, &f.bytes) >= 0; },
                [s] { pa_stream_drop(s); }, self->spec_.format == PA_SAMPLE_U8 ? 0x80 : 0x00, self->silence_,
                [self, current](const void* data, std::size_t bytes) {
                    if (current) self->deliver(data, bytes);
                });
        } catch (...) {
        }
    }

    void deliver(const void* data, std::size_t bytes) noexcept {
        try {
            std::visit([&](auto& callback) { call(callback, data, bytes); }, data_);
        } catch (...) {
        }
    }

    template <class S>
    static void call(SampleCallback<S>& callback, const void* data, std::size_t bytes) {
        const std::size_t count = bytes / sizeof(S);
        if (reinterpret_cast<std::uintptr_t>(data) % alignof(S) == 0) {
            callback(std::span<const S>(static_cast<const S*>(data), count));
        } else {
            // The server hands out aligned blocks; this copy is only a guard.
            std::vector<S> aligned(count);
            std::memcpy(aligned.data(), data, count * sizeof(S));
            callback(std::span<const S>(aligned));
        }
    }

    std::shared_ptr<Connection> connection_;
    InputDataCallback data_;
    StreamErrorCallback error_;
    // Everything below is touched with the loop locked only.
    pa_sample_spec spec_{};
    pa_channel_map map_{};
    pa_stream* stream_ = nullptr;  // the stream that delivers
    pa_stream* next_ = nullptr;    // its replacement on a new default sink, until ready
    std::string sink_, next_sink_;
    std::vector<pa_operation*> operations_;
    std::vector<std::uint8_t> silence_;
    bool following_ = false;
    bool playing_ = false;
    bool ready_ = false;
    bool failed_ = false;
};

class PulseDevice : public AudioDevice {
public:
    // `sink`: for the default output device, the sink whose monitor `source` is.
    PulseDevice(std::shared_ptr<Connection> connection, std::string source, const DeviceInfo& info, bool output,
                std::string sink = {})
        : connection_(std::move(connection)),
          source_(std::move(source)),
          sink_(std::move(sink)),
          spec_(info.spec),
          map_(info.map),
          output_(output) {}

    Result<StreamFormat> default_input_format() override {
        if (output_) return fail("Device does not support input");
        return format();
    }
    Result<StreamFormat> default_output_format() override {
        if (!output_) return fail("Device does not support output");
        return format();
    }

    Result<std::unique_ptr<DeviceStream>> build_input_stream(const StreamConfig& config, InputDataCallback data,
                                                             StreamErrorCallback error) override {
        pa_sample_spec spec;
        spec.format = PA_FORMAT_OF_TYPE[data.index()];
        spec.rate = config.sample_rate;
        spec.channels = static_cast<std::uint8_t>(config.channels);
        if (spec.format == PA_SAMPLE_INVALID || config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
            return device_failure({DeviceErrorKind::ConfigNotSupported, {}});
        }
        pa_channel_map map = map_;
        if (map.channels != spec.channels) pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);

        auto stream = std::make_unique<PulseStream>(connection_, std::move(data), std::move(error));
        {
            LoopLock lock(connection_->loop());
            if (auto s = stream->connect(source_, spec, map); !s) return fail(s.error());
            if (output_) {
                if (auto s = stream->follow_default_sink(sink_); !s) return fail(s.error());
            }
        }
        return std::unique_ptr<DeviceStream>(std::move(stream));
    }

private:
    Result<StreamFormat> format() const {
        return StreamFormat{spec_.channels, stream_rate(spec_.rate), format_name(spec_.format)};
    }

    std::shared_ptr<Connection> connection_;
    std::string source_;
    std::string sink_;
    pa_sample_spec spec_;
    pa_channel_map map_;
    bool output_;
};

class PulseDeviceHost : public DeviceHost {
public:
    Result<std::unique_ptr<AudioDevice>> default_input_device() override {
        auto connection = Connection::open();
        if (!connection) return fail(connection.error());
        auto& c = *connection.value();
        LoopLock lock(c.loop());
        auto defaults = query_defaults(c);
        if (!defaults) return fail(defaults.error());
        if (defaults.value().source.empty()) return std::unique_ptr<AudioDevice>();
        auto info = query_source(c, defaults.value().source);
        if (!info) return fail(info.error());
        if (info.value().error == PA_ERR_NOENTITY || !info.value().found) return std::unique_ptr<AudioDevice>();
        if (info.value().error != PA_OK) return device_failure(error_from_pa(info.value().error));
        // A server without a capture device falls back to a sink's monitor:
        // that would record the speakers, not the user.
        if (info.value().is_monitor) return std::unique_ptr<AudioDevice>();
        return std::unique_ptr<AudioDevice>(
            std::make_unique<PulseDevice>(connection.value(), defaults.value().source, info.value(), false));
    }

    Result<std::unique_ptr<AudioDevice>> default_output_device() override {
        auto connection = Connection::open();
        if (!connection) return fail(connection.error());
        auto& c = *connection.value();
        LoopLock lock(c.loop());
        auto defaults = query_defaults(c);
        if (!defaults) return fail(defaults.error());
        if (defaults.value().sink.empty()) return std::unique_ptr<AudioDevice>();
        auto info = query_sink(c, defaults.value().sink);
        if (!info) return fail(info.error());
        if (info.value().error == PA_ERR_NOENTITY || !info.value().found) return std::unique_ptr<AudioDevice>();
        if (info.value().error != PA_OK) return device_failure(error_from_pa(info.value().error));
        if (info.value().monitor_source.empty()) return std::unique_ptr<AudioDevice>();
        return std::unique_ptr<AudioDevice>(
            std::make_unique<PulseDevice>(connection.value(), info.value().monitor_source, info.value(), true,
                                          defaults.value().sink));
    }
};

}  // namespace

std::unique_ptr<DeviceHost> make_pulse_device_host() { return std::make_unique<PulseDeviceHost>(); }

std::unique_ptr<DeviceHost> make_default_device_host() { return make_pulse_device_host(); }

}  // namespace cvn::audio
