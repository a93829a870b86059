/*
 * Starts a device capture stream from a per-source profile and wraps it in a handle that stops the
 * device when dropped. It also holds the helpers that stamp and send captured chunks and forward
 * device errors. start_input_stream opens the default input device, or the default output device
 * for loopback, and reads its default format. It then picks the data callback for the sample
 * format, builds the stream and plays it; any failing step returns an error. The handle and both
 * callbacks share one stopping flag, which release sets before anything else is torn down.
 */
#include "audio/input_stream.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace cvn::audio {

InputStream::InputStream(std::shared_ptr<std::atomic<bool>> stopping, SendInterrupter<AudioMessage> interrupter,
                         std::unique_ptr<DeviceStream> device)
    : stopping_(std::move(stopping)), interrupter_(std::move(interrupter)), device_(std::move(device)) {}

// The old device is released before the other stream's state is taken over. A self-move is
// skipped, since releasing first would stop the very stream being kept.
InputStream& InputStream::operator=(InputStream&& other) noexcept {
    if (this != &other) {
        release();
        stopping_ = std::move(other.stopping_);
        interrupter_ = std::move(other.interrupter_);
        device_ = std::move(other.device_);
    }
    return *this;
}

InputStream::~InputStream() { release(); }

Status InputStream::play() {
    // device_ is null after a release or a move, so play reports an error instead of dereferencing
    // it.
    if (!device_) return fail("The stream has been stopped.");
    return device_->play();
}

void InputStream::release() {
    // A moved-from or already released handle has no device, so a second release, such as the
    // destructor after a move, does nothing.
    if (!device_) return;
    // The order matters: the flag first, then the wake-up, then the device,
    // whose teardown waits for a callback in progress to return.
    if (stopping_) stopping_->store(true, std::memory_order_release);
    interrupter_.interrupt();
    device_.reset();
}

std::uint64_t wall_clock_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A clock set before 1970 gives a negative count, for example -5 ms, which becomes 0.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void send_audio_chunk(const AudioSender& sender, const std::atomic<bool>& stopping, std::vector<float> samples,
                      std::uint32_t sample_rate, AudioSource source) {
    AudioChunk chunk;
    chunk.samples = std::move(samples);
    // Both clocks are read here on the device thread when the callback runs.
    chunk.captured_at_ms = wall_clock_ms();
    chunk.monotonic_us = monotonic_now_us();
    chunk.sample_rate = sample_rate;
    chunk.source = source;
    // A failed send means the processor is gone or the stream is stopping:
    // the chunk is dropped.
    (void)sender.send(AudioMessage(std::move(chunk)), stopping);
}

void report_stream_error(const AudioSender& sender, std::string_view source, const DeviceError& error,
                         const std::atomic<bool>* stopping) {
    // The processor ends the session on any StreamError, so underruns and overruns are dropped
    // here to keep the session running.
    if (error.kind == DeviceErrorKind::BufferUnderrunOrOverrun) return;
    AudioMessage message(StreamError{std::string(source), error.text()});
    // A stream's error callback passes its flag, so a send waiting on a full channel can give up
    // during teardown.
    if (stopping) {
        (void)sender.send(std::move(message), *stopping);
    } else {
        (void)sender.send(std::move(message));
    }
}

namespace detail {
namespace {

using Stopping = std::shared_ptr<std::atomic<bool>>;

// The lambda holds a copy of the shared_ptr, so the flag stays alive as long as the device keeps
// the callback, even after the handle is gone.
template <class S>
InputDataCallback bind_data(SourceDataFn<S> fn, const AudioSender& sender, const Stopping& stopping,
                            const StreamConfig& config) {
    return SampleCallback<S>([fn, sender, stopping, config](std::span<const S> data) {
        // This is checked before fn, so a buffer delivered after release sets the flag sends
        // nothing.
        if (stopping->load(std::memory_order_acquire)) return;
        fn(sender, *stopping, config, data);
    });
}

// Maps the device's format name to the profile's callback of that sample type, for example "f32"
// to data_f32. An unknown name gives nullopt, which the start reports with the unsupported prefix.
std::optional<InputDataCallback> data_callback_for(std::string_view format, const SourceProfile& p,
                                                   const AudioSender& sender, const Stopping& stopping,
                                                   const StreamConfig& config) {
    if (format == "i8") return bind_data(p.data_i8, sender, stopping, config);
    if (format == "i16") return bind_data(p.data_i16, sender, stopping, config);
    if (format == "i32") return bind_data(p.data_i32, sender, stopping, config);
    if (format == "u8") return bind_data(p.data_u8, sender, stopping, config);
    if (format == "u16") return bind_data(p.data_u16, sender, stopping, config);
    if (format == "u32") return bind_data(p.data_u32, sender, stopping, config);
    if (format == "f32") return bind_data(p.data_f32, sender, stopping, config);
    return std::nullopt;
}

}  // namespace

Result<InputStream> start_input_stream(DeviceHost& host, AudioSender sender, const SourceProfile& p) {
    const auto start_failed = [&](const std::string& text) { return fail(std::string(p.start_failed_prefix) + text); };

    auto found = p.loopback ? host.default_output_device() : host.default_input_device();
    if (!found) return start_failed(found.error());
    std::unique_ptr<AudioDevice> device = std::move(found).value();
    // A lookup that succeeds but gives no device means there is no default device. That text goes
    // out without the start prefix.
    if (!device) return fail(std::string(p.no_device_text));

    auto format = p.loopback ? device->default_output_format() : device->default_input_format();
    if (!format) return start_failed(format.error());
    // No device layer should report it, and a frame of no samples cannot be
    // down-mixed: refuse the start rather than divide by zero later.
    if (format.value().channels == 0) return start_failed("The device's default stream format has no channels.");
    const StreamConfig config{format.value().channels, format.value().sample_rate};

    // Each start gets a fresh flag, shared by both callbacks and the handle.
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    auto data = data_callback_for(format.value().sample_format, p, sender, stopping, config);
    if (!data) return fail(std::string(p.unsupported_prefix) + format.value().sample_format);
    StreamErrorCallback on_error = [fn = p.error, sender, stopping](const DeviceError& error) {
        fn(sender, *stopping, error);
    };

    auto built = device->build_input_stream(config, std::move(*data), std::move(on_error));
    if (!built) return start_failed(built.error());
    // The stream is wrapped before play, so a failed play still goes through release when the
    // handle is dropped.
    InputStream stream(stopping, sender.interrupter(), std::move(built).value());
    if (auto played = stream.play(); !played) return start_failed(played.error());  // drops the built stream
    return Result<InputStream>(std::move(stream));
}

}  // namespace detail
}  // namespace cvn::audio
