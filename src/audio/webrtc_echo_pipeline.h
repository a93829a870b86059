// The echo-cancelling pipeline on the WebRTC audio-processing module 0.3:
// high-pass filter, its echo canceller (the older generation: this module has
// no AEC3), noise suppression at the moderate level, no gain control; 16 kHz
// mono, 10 ms blocks. The reference is fed unfiltered; the capture path
// reports the setting's fixed delay hint before every block (the module
// refuses a capture block without one). The microphone goes through a fixed
// delay line first, so that an echo as early as its reference (a loudspeaker
// next to the microphone, a loopback of a millisecond, or a 16 kHz microphone
// whose partner was resampled with 10 ms of latency) still reaches the
// canceller later than its reference, where it converges. Every ten minutes
// a fresh instance of the module takes over from the running one; an instance
// whose output is not a number is replaced at once.
#pragma once

#include <functional>
#include <memory>

#include "audio/echo_pipeline.h"

namespace webrtc {
class AudioProcessing;
}

namespace cvn::audio {

// How the canceller is told about the echo path. The hint is the buffer delay
// between the reference and the capture it reports first; its filter reaches
// from about there to 128 ms further (48 ms without the extended filter).
// Delay-agnostic mode then ignores every report and moves that reach by the
// canceller's own delay estimate, but only from 15 s into a session on.
// Following the estimate (without delay-agnostic mode) moves the reported
// delay by that same estimate as soon as the canceller publishes one, once per
// 5 s window, and takes a move back when the window after it shows the
// canceller taking no echo off.
struct EchoCancellerSetting {
    int delay_hint_ms = 0;
    bool extended_filter = true;
    bool delay_agnostic = true;
    bool follow_estimate = false;
    int capture_delay_ms = 30;  // the microphone's delay line
    int suppression = 1;        // of the canceller's nonlinear stage: 0 low, 1 moderate, 2 high
    // After this long an instance is replaced (0: never): a fresh one warms
    // up beside it until it has heard 20 s of the far end, then takes over.
    // One instance keeps its suppression for 26 minutes or more in the
    // benchmark's drift runs, and loses about 20 dB of it some time after.
    int renew_after_s = 600;
    // A warm-up starts with the far end's first word once it is due and ends
    // after this long without 20 s of far end heard; the next one is due a
    // period later. A far end that says so little leaves the running instance
    // nothing to wear its filter out on either, and meanwhile the thread does
    // the canceller's work only once.
    int warm_up_limit_s = 120;
};

// Chosen by measurement (bench/audio_bench --search: speech both sides, a
// 400 ms room, delays 20-300 ms, no-gate ERLE from 10 s on). A fixed hint
// reaches about 128 ms of echo delay for the first 15 s, after which
// delay-agnostic mode corrects it, so no fixed setting covers 20-300 ms: the
// best, hint 0 with delay-agnostic mode, leaves 11.8 dB at 300 ms and needs
// 16 s (the former hint of 100 ms: 11.0 dB, 16 s). Following the canceller's
// own estimate reaches every delay there within 7 s (worst 50.1 dB). Every
// hint from 0 to 100 ms does as well then; 0 (read as 20 ms) already covers
// 20-100 ms before the first estimate.
inline constexpr EchoCancellerSetting ECHO_CANCELLER_SETTING{0, true, false, true};

Result<EchoPipelinePtr> make_webrtc_echo_pipeline(const EchoCancellerSetting& setting = ECHO_CANCELLER_SETTING);

// Every instance of the module passes through `wrap` as it is made (the first
// is number 0, then one per renewal or replacement), so that a test can make
// one of them fail.
using EchoModuleWrap = std::function<std::unique_ptr<webrtc::AudioProcessing>(
    std::unique_ptr<webrtc::AudioProcessing> module, int instance)>;
Result<EchoPipelinePtr> make_webrtc_echo_pipeline(const EchoCancellerSetting& setting, EchoModuleWrap wrap);

}  // namespace cvn::audio
