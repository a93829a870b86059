#include "audio/webrtc_echo_pipeline.h"

#include <array>
#include <memory>
#include <string>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace cvn::audio {

namespace {

constexpr int SAMPLE_RATE = 16000;

std::string module_error(const char* operation, int code) {
    return std::string("echo pipeline: ") + operation + " failed with error " + std::to_string(code);
}

class WebrtcEchoPipeline final : public EchoPipeline {
public:
    WebrtcEchoPipeline(std::unique_ptr<webrtc::AudioProcessing> apm, int delay_hint_ms)
        : apm_(std::move(apm)), config_(SAMPLE_RATE, 1, false), delay_hint_ms_(delay_hint_ms) {}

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
        // Delay-agnostic mode estimates the real delay itself; the fixed hint
        // is only its starting point, but the module wants it every block.
        int rc = apm_->set_stream_delay_ms(delay_hint_ms_);
        if (rc != webrtc::AudioProcessing::kNoError) return fail(module_error("delay hint", rc));
        const float* src[] = {block.data()};
        float* dst[] = {out.data()};
        rc = apm_->ProcessStream(src, config_, config_, dst);
        if (rc != webrtc::AudioProcessing::kNoError) return fail(module_error("capture processing", rc));
        return {};
    }

private:
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    webrtc::StreamConfig config_;
    int delay_hint_ms_;
    std::array<float, AEC_BLOCK_SAMPLES> render_scratch_{};
};

}  // namespace

Result<EchoPipelinePtr> make_webrtc_echo_pipeline(const EchoCancellerSetting& setting) {
    if (setting.delay_hint_ms < 0 || setting.delay_hint_ms > 500) return fail("echo pipeline: delay hint out of range");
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
    if (int rc = aec->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
        rc != webrtc::AudioProcessing::kNoError)
        return fail(module_error("echo canceller", rc));
    if (int rc = aec->Enable(true); rc != webrtc::AudioProcessing::kNoError)
        return fail(module_error("echo canceller", rc));
    auto* ns = apm->noise_suppression();
    if (int rc = ns->set_level(webrtc::NoiseSuppression::kModerate); rc != webrtc::AudioProcessing::kNoError)
        return fail(module_error("noise suppression", rc));
    if (int rc = ns->Enable(true); rc != webrtc::AudioProcessing::kNoError)
        return fail(module_error("noise suppression", rc));
    if (int rc = apm->gain_control()->Enable(false); rc != webrtc::AudioProcessing::kNoError)
        return fail(module_error("gain control", rc));

    return EchoPipelinePtr(std::make_unique<WebrtcEchoPipeline>(std::move(apm), setting.delay_hint_ms));
}

}  // namespace cvn::audio
