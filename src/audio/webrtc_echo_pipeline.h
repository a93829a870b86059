// The echo-cancelling pipeline on the WebRTC audio-processing module:
// high-pass filter, echo canceller (extended filter, delay-agnostic), noise
// suppression at the moderate level, no gain control; 16 kHz mono, 10 ms
// blocks. The reference is fed unfiltered; the capture path reports the fixed
// buffer delay of ECHO_BUFFER_DELAY_MS before every block (the module refuses
// a capture block without one).
#pragma once

#include "audio/echo_pipeline.h"

namespace cvn::audio {

Result<EchoPipelinePtr> make_webrtc_echo_pipeline();

}  // namespace cvn::audio
