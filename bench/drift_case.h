// The timeline cases of the echo benchmark: the real processor for minutes or
// hours of simulated time with two device clocks that each run off true time
// by a set number of parts per million, at their own rates (through the
// stream resampler), device callbacks with jitter, and events: stalls (random
// ones, or one loopback stall at a set time), a processor that falls behind
// for a while, a step of the wall clock, or a microphone that loses audio
// without saying so. Each case runs twice on the same schedule: once with
// speech (the far end's echo at the microphone; the ERLE per minute), once
// with every sample tagged by its true capture time, which gives the offset
// between the two halves of every pair exactly.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/webrtc_echo_pipeline.h"

namespace cvn::bench {

struct DriftOptions {
    std::string label = "drift";
    std::string far_name = "A";  // which far-end recording, for the table
    double hours = 2;
    double ppm = 100;      // how much faster the system device's clock runs than true time
    double mic_ppm = 0;    // the same for the microphone
    std::uint32_t system_rate = 16000, mic_rate = 16000;  // the devices' rates
    int echo_delay_ms = 60;  // the acoustic path
    double window_minutes = 10;
    bool random_stalls = true;        // 40-150 ms, every 10 min per stream on average
    double system_stall_at_s = -1;    // one loopback stall at this time...
    double system_stall_ms = 0;       // ...of this length
    double behind_at_s = -1;          // the processor takes its chunks this late from here...
    double behind_ms = 0;             // ...for this long
    double wall_step_at_s = -1;       // the wall clock steps forward here...
    double wall_step_ms = 0;          // ...by this much (a time sync, a resume)
    double mic_gap_at_s = -1;         // the microphone loses this much audio here...
    double mic_gap_ms = 0;            // ...and the server does not say so
    audio::EchoCancellerSetting setting = audio::ECHO_CANCELLER_SETTING;
};

struct DriftResult {
    bool ok = false;
    double minute_erle_min_db = NAN;  // the worst per-minute no-gate ERLE after the first minute
    double align_err_ms = NAN;        // the largest offset error, except in the second after an event
    double after_event_err_ms = NAN;  // the largest offset error from 1 s after a step or gap on
    double first_erle_db = NAN, last_erle_db = NAN;
};

// `far` is the far end's speech at `rate`, played over and over for the whole
// run, from another point of it each time round. Prints one table per case.
DriftResult run_drift_case(const std::vector<float>& far, std::uint32_t rate, const DriftOptions& options);

}  // namespace cvn::bench
