// What the capture streams send to the processor thread: mono chunks at the
// device's own rate, and stream errors. Shared by the input streams and the
// processor; nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "audio/bounded_channel.h"

namespace cvn::audio {

enum class AudioSource { Microphone, System };

struct AudioChunk {
    std::vector<float> samples;       // mono, nominal range -1..1
    std::uint64_t captured_at_ms = 0;  // wall-clock Unix ms after the down-mix
    std::uint32_t sample_rate = 0;     // Hz
    AudioSource source = AudioSource::Microphone;
};

struct StreamError {
    std::string source;   // "microphone" or "systemAudio"
    std::string message;  // the device error's text
};

using AudioMessage = std::variant<AudioChunk, StreamError>;

inline constexpr std::size_t AUDIO_CHANNEL_CAPACITY = 128;

using AudioSender = Sender<AudioMessage>;
using AudioReceiver = Receiver<AudioMessage>;

}  // namespace cvn::audio
