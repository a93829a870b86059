// Capture event messages: the JSON messages a capture session sends to the
// page on its ordered channel ("ready", "pcm", "level", "failure", "stopped"),
// their exact compact wire form, and the 16-bit PCM encoding of a frame.
// Owns only formatting and sending; it never blocks and never throws to its
// caller: a message that cannot be written or delivered is dropped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "audio/audio_message.h"
#include "platform/channel.h"
#include "platform/result.h"

namespace cvn::audio {

inline constexpr std::uint32_t PCM_SAMPLE_RATE = 16000;
inline constexpr std::uint16_t FRAME_DURATION_MS = 20;

struct ReadyEvent {
    std::string processing_mode = "aec3";  // the wire value the page expects
    std::uint16_t frame_duration_ms = FRAME_DURATION_MS;
};

struct PcmEvent {
    std::string session_id;  // exactly as the page passed it, untrimmed
    AudioSource source = AudioSource::Microphone;
    std::uint64_t seq = 0;
    std::uint64_t capture_time = 0;  // Unix ms
    std::uint32_t sample_rate = PCM_SAMPLE_RATE;
    std::string samples_base64;
};

struct LevelEvent {
    AudioSource source = AudioSource::Microphone;
    float rms = 0;
    float resampled_rms = 0;
    float sent_rms = 0;
    std::uint64_t capture_time = 0;
    std::uint64_t sent_frames = 0;
};

struct FailureEvent {
    std::string category;  // "microphone", "systemAudio" or "processing"
    std::string message;
};

struct StoppedEvent {};

using AudioEvent = std::variant<ReadyEvent, PcmEvent, LevelEvent, FailureEvent, StoppedEvent>;

// "microphone" / "system".
std::string_view serialize_audio_source(AudioSource source);

// One compact JSON object, "kind" first, fields in wire order.
Result<std::string> serialize_audio_event(const AudioEvent& event);

// Shortest decimal text that reads back as the same float; "null" when not finite.
std::string format_float(float value);

// Samples -> clamped 16-bit little-endian PCM -> standard padded base64.
std::string encode_pcm_base64(std::span<const float> samples);

// Serializes and sends; false when the message was dropped.
bool send_audio_event(platform::Channel& channel, const AudioEvent& event);

void send_pcm_event(platform::Channel& channel, std::string_view session_id, AudioSource source,
                    std::uint64_t seq, std::uint64_t capture_time, std::span<const float> samples);

void send_failure_event(platform::Channel& channel, std::string_view category, std::string_view message);

}  // namespace cvn::audio
