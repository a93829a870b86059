// EchoPipeline: the echo-cancelling chain the processor runs its frames
// through, one 10 ms block (160 samples at 16 kHz, mono) at a time: the
// reference (system audio) goes in through analyze_render, the microphone
// block through process_capture. The processor owns one per session and only
// calls it from its own thread. Implementations: webrtc_echo_pipeline.h; tests
// plug in fakes through EchoPipelineFactory.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "platform/result.h"

namespace cvn::audio {

inline constexpr std::size_t AEC_BLOCK_SAMPLES = 160;

class EchoPipeline {
public:
    virtual ~EchoPipeline() = default;
    // One reference block of AEC_BLOCK_SAMPLES samples.
    virtual Status analyze_render(std::span<const float> block) = 0;
    // One capture block in, the same number of cleaned samples out.
    virtual Status process_capture(std::span<const float> block, std::span<float> out) = 0;
    // How many samples the output lags the capture input.
    virtual std::size_t capture_latency_samples() const { return 0; }
};

using EchoPipelinePtr = std::unique_ptr<EchoPipeline>;
using EchoPipelineFactory = std::function<Result<EchoPipelinePtr>()>;

}  // namespace cvn::audio
