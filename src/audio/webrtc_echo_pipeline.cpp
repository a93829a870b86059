#include "audio/webrtc_echo_pipeline.h"

#include <array>
#include <memory>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace cvn::audio {

namespace {

constexpr int SAMPLE_RATE = 16000;

std::string module_error(const char* operation, int code) {
    return std::string("echo pipeline: ") + operation + " failed with error " + std::to_string(code);
}

class WebrtcEchoPipeline final : public EchoPipeline {
public:
    WebrtcEchoPipeline(std::unique_ptr<webrtc::AudioProcessing> apm, const EchoCancellerSetting& setting)
        : apm_(std::move(apm)),
          config_(SAMPLE_RATE, 1, false),
          reported_delay_ms_(setting.delay_hint_ms),
          extended_(setting.extended_filter),
          follow_(setting.follow_estimate),
          delay_line_(static_cast<std::size_t>(setting.capture_delay_ms) * SAMPLE_RATE / 1000, 0.0f) {}

    std::size_t capture_latency_samples() const override { return delay_line_.size(); }

    Status analyze_render(std::span<const float> block) override {
        if (block.size() != AEC_BLOCK_SAMPLES) return fail("echo pipeline: render block of wrong size");
        // The reverse path may rewrite its output (never with our settings);
        // the reference itself stays untouched.
        const float* src[] = {block.data()};
        float* dst[] = {render_scratch_.data()};
        const int rc = apm_->ProcessReverseStream(src, config_, config_, dst);
        if (rc != webrtc::AudioProcessing::kNoError) return fail(module_error("render analysis", rc));
        return {};
    }

    Status process_capture(std::span<const float> block, std::span<float> out) override {
        if (block.size() != AEC_BLOCK_SAMPLES || out.size() != AEC_BLOCK_SAMPLES)
            return fail("echo pipeline: capture block of wrong size");
        // The module wants a delay report before every block. Delay-agnostic
        // mode reads only the first; otherwise it follows what it is told.
        follow_delay_estimate();
        int rc = apm_->set_stream_delay_ms(reported_delay_ms_);
        if (rc != webrtc::AudioProcessing::kNoError) return fail(module_error("delay hint", rc));
        // The delay line: this block goes in at the end, the one as old as
        // the line comes out of the front.
        delayed_.assign(delay_line_.begin(), delay_line_.end());
        delayed_.insert(delayed_.end(), block.begin(), block.end());
        std::copy(delayed_.end() - static_cast<std::ptrdiff_t>(delay_line_.size()), delayed_.end(), delay_line_.begin());
        const float* src[] = {delayed_.data()};
        float* dst[] = {out.data()};
        rc = apm_->ProcessStream(src, config_, config_, dst);
        if (rc != webrtc::AudioProcessing::kNoError) return fail(module_error("capture processing", rc));
        return {};
    }

private:
    // Where the estimated echo should sit inside the filter's reach, and how
    // far off it may be before the reported delay moves.
    static constexpr int FOLLOW_TARGET_MS = 40;
    static constexpr int FOLLOW_LOW_MS = 8, FOLLOW_HIGH_MS = 96;
    static constexpr int FOLLOW_MAX_SPREAD_MS = 40;
    static constexpr int FOLLOW_AGREE_MS = 16;
    static constexpr int FOLLOW_POLL_BLOCKS = 50;
    // 500 ms or more the module takes for a bogus report.
    static constexpr int MIN_REPORTED_DELAY_MS = 20, MAX_REPORTED_DELAY_MS = 480;

    // The canceller's delay estimator publishes a median once per 5 s window,
    // relative to where the filter reaches now. When a consistent median lies
    // outside the comfortable part of that reach, the reported delay moves by
    // the difference. The first move needs one window (the start position is
    // a guess anyway); later ones, which would disturb a filter that may have
    // converged, need two windows that agree. Without an echo (headphones)
    // the estimate is noise: it rarely agrees with itself, and a wrong move
    // costs one or two windows once an echo appears.
    void follow_delay_estimate() {
        if (!follow_ || ++blocks_ % FOLLOW_POLL_BLOCKS != 0) return;
        int median = -1, spread = -1;
        float poor = -1;
        if (apm_->echo_cancellation()->GetDelayMetrics(&median, &spread, &poor) != webrtc::AudioProcessing::kNoError)
            return;
        // The first call closes a window over the first half second, before
        // the estimator has locked on: that one is never used. From then on a
        // window closes after every 5 s of estimates.
        if (blocks_ == FOLLOW_POLL_BLOCKS) {
            last_median_ = median, last_spread_ = spread, last_poor_ = poor;
            return;
        }
        if (median == last_median_ && spread == last_spread_ && poor == last_poor_) return;  // the same window
        const int previous = last_median_;
        const bool previous_usable = last_usable_;
        last_median_ = median, last_spread_ = spread, last_poor_ = poor;
        last_usable_ = spread >= 0 && spread <= FOLLOW_MAX_SPREAD_MS;
        if (skip_window_) {
            skip_window_ = false;  // straddles the last move
            last_usable_ = false;
            return;
        }
        if (!last_usable_ || (median >= FOLLOW_LOW_MS && median <= FOLLOW_HIGH_MS)) return;
        if (moved_ && !(previous_usable && std::abs(previous - median) <= FOLLOW_AGREE_MS)) return;
        // With the extended filter the module reads less than 20 ms as 20.
        const int reading = extended_ ? std::max(reported_delay_ms_, MIN_REPORTED_DELAY_MS) : reported_delay_ms_;
        const int target =
            std::clamp(reading + median - FOLLOW_TARGET_MS, MIN_REPORTED_DELAY_MS, MAX_REPORTED_DELAY_MS);
        if (target == reported_delay_ms_) return;
        reported_delay_ms_ = target;
        moved_ = true;
        skip_window_ = true;
    }

    std::unique_ptr<webrtc::AudioProcessing> apm_;
    webrtc::StreamConfig config_;
    int reported_delay_ms_;
    bool extended_;
    bool follow_;
    long blocks_ = 0;
    int last_median_ = -1, last_spread_ = -1;
    float last_poor_ = -1;
    bool last_usable_ = false;
    bool skip_window_ = false;
    bool moved_ = false;
    std::array<float, AEC_BLOCK_SAMPLES> render_scratch_{};
    std::vector<float> delay_line_;  // the newest capture samples not yet processed
    std::vector<float> delayed_;
};

}  // namespace

Result<EchoPipelinePtr> make_webrtc_echo_pipeline(const EchoCancellerSetting& setting) {
    if (setting.delay_hint_ms < 0 || setting.delay_hint_ms > 500) return fail("echo pipeline: delay hint out of range");
    if (setting.capture_delay_ms < 0 || setting.capture_delay_ms > 100)
        return fail("echo pipeline: capture delay out of range");
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(setting.extended_filter));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(setting.delay_agnostic));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    if (!apm) return fail("echo pipeline: cannot create the audio processing module");

    webrtc::ProcessingConfig processing;
    processing.input_stream() = webrtc::StreamConfig(SAMPLE_RATE, 1, false);
    processing.output_stream() = webrtc::StreamConfig(SAMPLE_RATE, 1, false);
    processing.reverse_input_stream() = webrtc::StreamConfig(SAMPLE_RATE, 1, false);
    processing.reverse_output_stream() = webrtc::StreamConfig(SAMPLE_RATE, 1, false);
    if (int rc = apm->Initialize(processing); rc != webrtc::AudioProcessing::kNoError)
        return fail(module_error("initialisation", rc));

    if (int rc = apm->high_pass_filter()->Enable(true); rc != webrtc::AudioProcessing::kNoError)
        return fail(module_error("high-pass filter", rc));
    auto* aec = apm->echo_cancellation();
    if (int rc = aec->enable_drift_compensation(false); rc != webrtc::AudioProcessing::kNoError)
        return fail(module_error("echo canceller", rc));
    const webrtc::EchoCancellation::SuppressionLevel levels[] = {webrtc::EchoCancellation::kLowSuppression,
                                                                  webrtc::EchoCancellation::kModerateSuppression,
                                                                  webrtc::EchoCancellation::kHighSuppression};
    if (setting.suppression < 0 || setting.suppression > 2) return fail("echo pipeline: suppression level out of range");
    if (int rc = aec->set_suppression_level(levels[setting.suppression]);
        rc != webrtc::AudioProcessing::kNoError)
        return fail(module_error("echo canceller", rc));
    if (setting.follow_estimate) {
        if (int rc = aec->enable_delay_logging(true); rc != webrtc::AudioProcessing::kNoError)
            return fail(module_error("echo canceller", rc));
    }
    if (int rc = aec->Enable(true); rc != webrtc::AudioProcessing::kNoError)
        return fail(module_error("echo canceller", rc));
    auto* ns = apm->noise_suppression();
    if (int rc = ns->set_level(webrtc::NoiseSuppression::kModerate); rc != webrtc::AudioProcessing::kNoError)
        return fail(module_error("noise suppression", rc));
    if (int rc = ns->Enable(true); rc != webrtc::AudioProcessing::kNoError)
        return fail(module_error("noise suppression", rc));
    if (int rc = apm->gain_control()->Enable(false); rc != webrtc::AudioProcessing::kNoError)
        return fail(module_error("gain control", rc));

    return EchoPipelinePtr(std::make_unique<WebrtcEchoPipeline>(std::move(apm), setting));
}

}  // namespace cvn::audio
