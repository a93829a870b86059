// The echo-cancelling pipeline on the WebRTC audio-processing module 0.3:
// high-pass filter, its echo canceller (the older generation: this module has
// no AEC3), noise suppression at the moderate level, no gain control; 16 kHz
// mono, 10 ms blocks. The reference is fed unfiltered; the capture path
// reports the setting's fixed delay hint before every block (the module
// refuses a capture block without one).
#pragma once

#include "audio/echo_pipeline.h"

namespace cvn::audio {

// How the canceller is told about the echo path. The hint is the buffer delay
// between the reference and the capture it reports; with delay-agnostic mode
// the canceller searches for the real delay from there.
struct EchoCancellerSetting {
    int delay_hint_ms = 0;
    bool extended_filter = true;
    bool delay_agnostic = true;
};

// Chosen by measurement (bench/audio_bench --search: speech, 400 ms room
// response, delays 20-300 ms): the canceller only ever searches upward from
// its hint, so a hint above the real delay leaves that echo uncancelled.
inline constexpr EchoCancellerSetting ECHO_CANCELLER_SETTING{100, true, true};

Result<EchoPipelinePtr> make_webrtc_echo_pipeline(const EchoCancellerSetting& setting = ECHO_CANCELLER_SETTING);

}  // namespace cvn::audio
