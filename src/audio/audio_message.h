// What the capture streams send to the processor thread: mono chunks at the
// device's own rate, stamped by the wall clock and the monotonic clock, and
// stream errors. Shared by the input streams and the processor; nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "audio/bounded_channel.h"

namespace cvn::audio {

enum class AudioSource { Microphone, System };

struct AudioChunk {
    std::vector<float> samples;       // mono, nominal range -1..1
    std::uint64_t captured_at_ms = 0;  // wall-clock Unix ms after the down-mix: the page's time
    std::uint32_t sample_rate = 0;     // Hz
    AudioSource source = AudioSource::Microphone;
    // The monotonic clock at the same moment (0: unknown): what the two
    // sources are aligned by, since the wall clock can step.
    std::uint64_t monotonic_us = 0;
};

// The monotonic clock the chunks are stamped with, in microseconds.
inline std::uint64_t monotonic_now_us() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

struct StreamError {
    std::string source;   // "microphone" or "systemAudio"
    std::string message;  // the device error's text
};

using AudioMessage = std::variant<AudioChunk, StreamError>;

inline constexpr std::size_t AUDIO_CHANNEL_CAPACITY = 128;

using AudioSender = Sender<AudioMessage>;
using AudioReceiver = Receiver<AudioMessage>;

}  // namespace cvn::audio
