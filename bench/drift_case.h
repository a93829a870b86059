// The drift case of the echo benchmark: the real processor for hours of
// simulated time, the two device clocks apart by a set number of parts per
// million, device callbacks with jitter and occasional stalls. It prints, per
// window, the echo delay the canceller sees (pairing is first in, first out,
// so the clocks' difference piles up), the frames dropped from full queues,
// the silent frames filled in, and the ERLE.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/webrtc_echo_pipeline.h"

namespace cvn::bench {

struct DriftOptions {
    double hours = 2;
    double ppm = 100;        // how much faster the system device's clock runs (both signs are run)
    int echo_delay_ms = 60;  // the acoustic path
    double window_minutes = 10;
    audio::EchoCancellerSetting setting = audio::ECHO_CANCELLER_SETTING;
};

// `far` is the far end's speech at `rate`, looped for the whole run; the
// devices run at a nominal 16 kHz, so frames pass the resampler unchanged and
// each paired frame can be traced to its place in its stream. Prints one table
// per clock direction; false when a run broke.
bool run_drift_case(const std::vector<float>& far, std::uint32_t rate, const DriftOptions& options);

}  // namespace cvn::bench
