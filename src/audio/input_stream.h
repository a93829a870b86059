// The running input streams that feed the audio channel: the handle a start
// returns (dropping it stops the device and releases it), the error callback's
// forwarding rule, and the start steps the microphone and the system-audio
// stream share. Touches only the device layer and the audio channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "audio/audio_message.h"
#include "audio/device_layer.h"
#include "platform/result.h"

namespace cvn::audio {

class InputStream;
namespace detail {
struct SourceProfile;
Result<InputStream> start_input_stream(DeviceHost& host, AudioSender sender, const SourceProfile& profile);
}  // namespace detail

// A started stream. Dropping it first makes a callback that waits on a full
// channel give up, then stops the device, so a drop returns even while no one
// reads the channel.
class InputStream {
public:
    InputStream(std::shared_ptr<std::atomic<bool>> stopping, SendInterrupter<AudioMessage> interrupter,
                std::unique_ptr<DeviceStream> device);
    InputStream(InputStream&& other) noexcept = default;
    InputStream& operator=(InputStream&& other) noexcept;
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;
    ~InputStream();

private:
    friend Result<InputStream> detail::start_input_stream(DeviceHost&, AudioSender, const detail::SourceProfile&);
    Status play();
    void release();
    std::shared_ptr<std::atomic<bool>> stopping_;
    SendInterrupter<AudioMessage> interrupter_;
    std::unique_ptr<DeviceStream> device_;
};

// Forwards a device error as StreamError{source, text}, waiting while the
// channel is full; buffer underruns and overruns are ignored, and a message
// whose receiver is gone (or whose stream is stopping) is dropped. The stream
// itself keeps running: the processor decides.
void report_stream_error(const AudioSender& sender, std::string_view source, const DeviceError& error,
                         const std::atomic<bool>* stopping = nullptr);

// Sends one down-mixed buffer as an AudioChunk stamped with the wall clock
// and the monotonic clock.
void send_audio_chunk(const AudioSender& sender, const std::atomic<bool>& stopping, std::vector<float> samples,
                      std::uint32_t sample_rate, AudioSource source);

// Wall-clock Unix time in whole milliseconds; 0 before 1970.
std::uint64_t wall_clock_ms();

namespace detail {

template <class S>
using SourceDataFn = void (*)(const AudioSender&, const std::atomic<bool>&, const StreamConfig&, std::span<const S>);

// What differs between the microphone and the system-audio start.
struct SourceProfile {
    bool loopback = false;  // the default output device, captured
    std::string_view no_device_text;
    std::string_view start_failed_prefix;
    std::string_view unsupported_prefix;
    SourceDataFn<std::int8_t> data_i8;
    SourceDataFn<std::int16_t> data_i16;
    SourceDataFn<std::int32_t> data_i32;
    SourceDataFn<std::uint8_t> data_u8;
    SourceDataFn<std::uint16_t> data_u16;
    SourceDataFn<std::uint32_t> data_u32;
    SourceDataFn<float> data_f32;
    void (*error)(const AudioSender&, const std::atomic<bool>&, const DeviceError&);
};

Result<InputStream> start_input_stream(DeviceHost& host, AudioSender sender, const SourceProfile& profile);

}  // namespace detail
}  // namespace cvn::audio
