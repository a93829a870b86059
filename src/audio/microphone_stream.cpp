/*
 * Supplies the microphone's profile for the shared input-stream start. It has seven data
 * callbacks, one per device sample type. Each down-mixes its buffer to mono with the stream's
 * channel count and sends it as a Microphone chunk at the device's own rate. Device errors are
 * tagged "microphone". start_microphone_stream passes this profile, with loopback off, to
 * start_input_stream, so the default input device is captured. The overload without a host makes
 * the platform's default host for the call.
 */
#include "audio/microphone_stream.h"

#include <span>

#include "audio/downmix.h"

namespace cvn::audio {
namespace {

// One callback per sample type; each runs on the device thread: down-mix,
// stamp, send.
void on_microphone_data_i8(const AudioSender& s, const std::atomic<bool>& stop, const StreamConfig& c,
                           std::span<const std::int8_t> d) {
    // The start refuses a format with zero channels before any callback is built, so c.channels is
    // never zero here.
    send_audio_chunk(s, stop, downmix_to_mono_i8(d, c.channels), c.sample_rate, AudioSource::Microphone);
}
void on_microphone_data_i16(const AudioSender& s, const std::atomic<bool>& stop, const StreamConfig& c,
                            std::span<const std::int16_t> d) {
    send_audio_chunk(s, stop, downmix_to_mono_i16(d, c.channels), c.sample_rate, AudioSource::Microphone);
}
void on_microphone_data_i32(const AudioSender& s, const std::atomic<bool>& stop, const StreamConfig& c,
                            std::span<const std::int32_t> d) {
    send_audio_chunk(s, stop, downmix_to_mono_i32(d, c.channels), c.sample_rate, AudioSource::Microphone);
}
void on_microphone_data_u8(const AudioSender& s, const std::atomic<bool>& stop, const StreamConfig& c,
                           std::span<const std::uint8_t> d) {
    send_audio_chunk(s, stop, downmix_to_mono_u8(d, c.channels), c.sample_rate, AudioSource::Microphone);
}
void on_microphone_data_u16(const AudioSender& s, const std::atomic<bool>& stop, const StreamConfig& c,
                            std::span<const std::uint16_t> d) {
    send_audio_chunk(s, stop, downmix_to_mono_u16(d, c.channels), c.sample_rate, AudioSource::Microphone);
}
void on_microphone_data_u32(const AudioSender& s, const std::atomic<bool>& stop, const StreamConfig& c,
                            std::span<const std::uint32_t> d) {
    send_audio_chunk(s, stop, downmix_to_mono_u32(d, c.channels), c.sample_rate, AudioSource::Microphone);
}
void on_microphone_data_f32(const AudioSender& s, const std::atomic<bool>& stop, const StreamConfig& c,
                            std::span<const float> d) {
    send_audio_chunk(s, stop, downmix_to_mono_f32(d, c.channels), c.sample_rate, AudioSource::Microphone);
}

// These string_views point at literals and so live for the whole program. The callbacks hold only
// the fields' values. The no-device text is returned as it is, while the other two texts are put
// in front of a host error or a format name.
const detail::SourceProfile kProfile{
    .loopback = false,
    .no_device_text = "No microphone input device is available",
    .start_failed_prefix = "无法启动麦克风：",
    .unsupported_prefix = "Unsupported microphone sample format: ",
    .data_i8 = on_microphone_data_i8,
    .data_i16 = on_microphone_data_i16,
    .data_i32 = on_microphone_data_i32,
    .data_u8 = on_microphone_data_u8,
    .data_u16 = on_microphone_data_u16,
    .data_u32 = on_microphone_data_u32,
    .data_f32 = on_microphone_data_f32,
    .error = on_microphone_stream_error,
};

}  // namespace

// Passing the flag lets a send that waits on a full channel give up once the stream is released.
void on_microphone_stream_error(const AudioSender& sender, const std::atomic<bool>& stopping,
                                const DeviceError& error) {
    report_stream_error(sender, "microphone", error, &stopping);
}

Result<InputStream> start_microphone_stream(DeviceHost& host, AudioSender sender) {
    return detail::start_input_stream(host, std::move(sender), kProfile);
}

Result<InputStream> start_microphone_stream(AudioSender sender) {
    // A new default host is made on each call and is destroyed when the call returns.
    auto host = make_default_device_host();
    return start_microphone_stream(*host, std::move(sender));
}

}  // namespace cvn::audio
