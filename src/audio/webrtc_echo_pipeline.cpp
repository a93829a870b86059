#include "audio/webrtc_echo_pipeline.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace cvn::audio {

namespace {

constexpr int SAMPLE_RATE = 16000;

std::string module_error(const char* operation, int code) {
    return std::string("echo pipeline: ") + operation + " failed with error " + std::to_string(code);
}

using ModulePtr = std::unique_ptr<webrtc::AudioProcessing>;
Result<ModulePtr> make_module(const EchoCancellerSetting& setting);

bool all_finite(std::span<const float> x) {
    return std::all_of(x.begin(), x.end(), [](float v) { return std::isfinite(v); });
}

class WebrtcEchoPipeline final : public EchoPipeline {
public:
    WebrtcEchoPipeline(ModulePtr apm, const EchoCancellerSetting& setting, EchoModuleWrap wrap)
        : apm_(std::move(apm)),
          setting_(setting),
          wrap_(std::move(wrap)),
          config_(SAMPLE_RATE, 1, false),
          reported_delay_ms_(setting.delay_hint_ms),
          renew_after_blocks_(static_cast<long>(setting.renew_after_s) * BLOCKS_PER_S),
          warm_up_limit_blocks_(static_cast<long>(setting.warm_up_limit_s) * BLOCKS_PER_S),
          delay_line_(static_cast<std::size_t>(setting.capture_delay_ms) * SAMPLE_RATE / 1000, 0.0f) {
        taken_db_.reserve(4 * WINDOW_BLOCKS);
    }

    std::size_t capture_latency_samples() const override { return delay_line_.size(); }

    Status analyze_render(std::span<const float> block) override {
        if (block.size() != AEC_BLOCK_SAMPLES) return fail("echo pipeline: render block of wrong size");
        // The reverse path may rewrite its output (never with our settings);
        // the reference itself stays untouched.
        const float* src[] = {block.data()};
        float* dst[] = {render_scratch_.data()};
        int rc = apm_->ProcessReverseStream(src, config_, config_, dst);
        if (rc != webrtc::AudioProcessing::kNoError) return fail(module_error("render analysis", rc));
        double power = 0;
        for (float v : block) power += double(v) * v;
        far_end_talks_ = power / double(block.size()) > ACTIVE_POWER;
        if (next_) {
            // The warming instance failing costs only the renewal.
            if (next_->ProcessReverseStream(src, config_, config_, dst) != webrtc::AudioProcessing::kNoError)
                drop_renewal();
            else if (far_end_talks_)
                ++next_active_blocks_;
        }
        return {};
    }

    Status process_capture(std::span<const float> block, std::span<float> out) override {
        if (block.size() != AEC_BLOCK_SAMPLES || out.size() != AEC_BLOCK_SAMPLES)
            return fail("echo pipeline: capture block of wrong size");
        // The module wants a delay report before every block. Delay-agnostic
        // mode reads only the first; otherwise it follows what it is told.
        follow_delay_estimate();
        // The delay line: this block goes in at the end, the one as old as
        // the line comes out of the front.
        delayed_.assign(delay_line_.begin(), delay_line_.end());
        delayed_.insert(delayed_.end(), block.begin(), block.end());
        std::copy(delayed_.end() - static_cast<std::ptrdiff_t>(delay_line_.size()), delayed_.end(), delay_line_.begin());
        if (Status st = process(*apm_, out); !st) return st;
        if (far_end_talks_) note_taken(out);
        if (next_) {
            if (!process(*next_, next_out_) || !all_finite(next_out_)) {
                drop_renewal();
            } else if (next_active_blocks_ >= WARM_ACTIVE_BLOCKS) {
                hand_over(out);
            } else if (++warm_blocks_ >= warm_up_limit_blocks_) {
                drop_renewal();
            }
        } else if (renew_after_blocks_ > 0 && ++life_blocks_ >= renew_after_blocks_ && far_end_talks_) {
            start_renewal();
        }
        // One sample the module could not handle (a NaN, an infinity, a
        // value far out of range in its input) leaves every later output of
        // that instance not a number: a fresh one starts at once.
        if (!all_finite(out)) return replace_canceller(out);
        return {};
    }

private:
    static constexpr long BLOCKS_PER_S = 100;
    // The canceller's nonlinear stage compares the microphone with the
    // reference as far back as the strongest part of its filter. After half an
    // hour or more of one instance, energy has built up in the filter's last
    // partition until it outweighs the echo's own; from then on the
    // comparison is made with the wrong reference and about 20 dB of
    // suppression is lost for good (bench/audio_bench, the drift cases). So a
    // fresh instance is started well before that and runs beside the old one,
    // on the same blocks and the same reported delay, until it has heard 20 s
    // of the far end; then it takes over, faded in over one block.
    static constexpr long WARM_ACTIVE_BLOCKS = 20 * BLOCKS_PER_S;
    static constexpr double ACTIVE_POWER = 1e-6;  // -60 dBFS: the far end talks

    Status process(webrtc::AudioProcessing& module, std::span<float> out) {
        int rc = module.set_stream_delay_ms(reported_delay_ms_);
        if (rc != webrtc::AudioProcessing::kNoError) return fail(module_error("delay hint", rc));
        const float* src[] = {delayed_.data()};
        float* dst[] = {out.data()};
        rc = module.ProcessStream(src, config_, config_, dst);
        if (rc != webrtc::AudioProcessing::kNoError) return fail(module_error("capture processing", rc));
        return {};
    }

    Result<ModulePtr> new_instance() {
        try {
            auto made = make_module(setting_);
            if (!made) return fail(made.error());
            ModulePtr module = std::move(made).value();
            if (wrap_) module = wrap_(std::move(module), ++instances_made_);
            return module;
        } catch (const std::bad_alloc&) {
            return fail("echo pipeline: out of memory for a new canceller");
        }
    }

    // A new instance that cannot be made now leaves the old one working; the
    // next try comes one period later.
    void start_renewal() {
        life_blocks_ = 0;
        auto made = new_instance();
        if (!made) return;
        next_ = std::move(made).value();
        next_active_blocks_ = 0;
        warm_blocks_ = 0;
    }

    // The old instance goes on alone; the next try comes one period later.
    void drop_renewal() {
        next_.reset();
        life_blocks_ = 0;
    }

    void hand_over(std::span<float> out) {
        const auto n = static_cast<float>(out.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            const float w = static_cast<float>(i + 1) / n;
            out[i] = (1.0f - w) * out[i] + w * next_out_[i];
        }
        apm_ = std::move(next_);
        restart_following();
    }

    // The running instance gives out what is not a number: a fresh one (with
    // the delay found so far) replaces it, and a warming one, which took the
    // same input, goes with it. This block is silence.
    Status replace_canceller(std::span<float> out) {
        std::fill(out.begin(), out.end(), 0.0f);
        next_.reset();
        auto made = new_instance();
        if (!made) return fail(made.error());
        apm_ = std::move(made).value();
        life_blocks_ = 0;
        restart_following();
        return {};
    }

    // The new instance's delay estimator has its own windows: the first one
    // it closes is not used, as at the start; a move already made still needs
    // two agreeing windows for the next.
    void restart_following() {
        blocks_ = 0;
        last_median_ = -1, last_spread_ = -1, last_poor_ = -1;
        last_usable_ = false;
        skip_window_ = false;
        judging_ = false;
        taken_db_.clear();
    }

    // Where the estimated echo should sit inside the filter's reach, and how
    // far off it may be before the reported delay moves.
    static constexpr int FOLLOW_TARGET_MS = 40;
    static constexpr int FOLLOW_LOW_MS = 8, FOLLOW_HIGH_MS = 96;
    static constexpr int FOLLOW_MAX_SPREAD_MS = 40;
    static constexpr int FOLLOW_AGREE_MS = 16;
    static constexpr int FOLLOW_POLL_BLOCKS = 50;
    // A move is kept when, of the blocks in which the far end talked, the
    // one at this quantile had at least CANCELLING_DB taken off, or GAIN_DB
    // more than before the move. (Measured in bench/audio_bench: a canceller
    // that has the echo takes 37-47 dB there, also with the candidate
    // talking; one that has not, or with no echo at all, 8-17 dB, what the
    // noise suppressor and the nonlinear stage take.) A window with fewer
    // such blocks judges nothing.
    static constexpr double TAKEN_QUANTILE = 0.8;
    static constexpr double CANCELLING_DB = 25, GAIN_DB = 10;
    static constexpr std::size_t JUDGED_BLOCKS = 100;
    static constexpr std::size_t WINDOW_BLOCKS = 500;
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
        if (!setting_.follow_estimate || ++blocks_ % FOLLOW_POLL_BLOCKS != 0) return;
        int median = -1, spread = -1;
        float poor = -1;
        if (apm_->echo_cancellation()->GetDelayMetrics(&median, &spread, &poor) != webrtc::AudioProcessing::kNoError)
            return;
        // The first call closes a window over the first half second, before
        // the estimator has locked on: that one is never used. From then on a
        // window closes after every 5 s of estimates.
        if (blocks_ == FOLLOW_POLL_BLOCKS) {
            last_median_ = median, last_spread_ = spread, last_poor_ = poor;
            taken_db_.clear();
            return;
        }
        if (median == last_median_ && spread == last_spread_ && poor == last_poor_) return;  // the same window
        const std::optional<double> taken = window_taken_db();
        const int previous = last_median_;
        const bool previous_usable = last_usable_;
        last_median_ = median, last_spread_ = spread, last_poor_ = poor;
        last_usable_ = spread >= 0 && spread <= FOLLOW_MAX_SPREAD_MS;
        if (skip_window_) {
            skip_window_ = false;  // straddles the last move
            last_usable_ = false;
            return;
        }
        // The estimate also finds "echo" in the candidate's voice while no
        // echo reaches the microphone (headphones), and a move there leaves
        // the filter, and the estimator, where an echo that comes later lies
        // before their reach: they would never see it. So a move that did not
        // make the canceller take the echo off is taken back, and the first
        // move that stands is again made on one window.
        if (judging_) {
            if (!taken) return;  // too little far end to tell yet
            judging_ = false;
            if (*taken < CANCELLING_DB && *taken < before_move_taken_db_ + GAIN_DB) {
                reported_delay_ms_ = before_move_ms_;
                moved_ = before_move_moved_;
                skip_window_ = true;
                last_usable_ = false;
                return;
            }
        }
        if (!last_usable_ || (median >= FOLLOW_LOW_MS && median <= FOLLOW_HIGH_MS)) return;
        if (moved_ && !(previous_usable && std::abs(previous - median) <= FOLLOW_AGREE_MS)) return;
        // With the extended filter the module reads less than 20 ms as 20.
        const int reading = setting_.extended_filter ? std::max(reported_delay_ms_, MIN_REPORTED_DELAY_MS) : reported_delay_ms_;
        const int target =
            std::clamp(reading + median - FOLLOW_TARGET_MS, MIN_REPORTED_DELAY_MS, MAX_REPORTED_DELAY_MS);
        if (target == reported_delay_ms_) return;
        before_move_ms_ = reported_delay_ms_;
        before_move_moved_ = moved_;
        before_move_taken_db_ = taken.value_or(0.0);
        judging_ = true;
        reported_delay_ms_ = target;
        moved_ = true;
        skip_window_ = true;
    }

    // What the canceller took off a block in which the far end talked.
    void note_taken(std::span<const float> out) {
        // A window is about 500 blocks; one that repeats its figures is not
        // seen to close, and the count goes on into the next.
        if (!setting_.follow_estimate || taken_db_.size() >= 4 * WINDOW_BLOCKS) return;
        double in_power = 0, out_power = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            in_power += double(delayed_[i]) * delayed_[i];
            out_power += double(out[i]) * out[i];
        }
        constexpr double FLOOR = 1e-12;  // digital silence in and out takes 0 dB
        taken_db_.push_back(static_cast<float>(10 * std::log10((in_power + FLOOR) / (out_power + FLOOR))));
    }

    // The quantile of what was taken since the last window closed, if that
    // is enough blocks to judge by; starts the next window's count.
    std::optional<double> window_taken_db() {
        std::optional<double> q;
        if (taken_db_.size() >= JUDGED_BLOCKS) {
            const auto k = taken_db_.begin() + static_cast<std::ptrdiff_t>(TAKEN_QUANTILE * double(taken_db_.size() - 1));
            std::nth_element(taken_db_.begin(), k, taken_db_.end());
            q = *k;
        }
        taken_db_.clear();
        return q;
    }

    ModulePtr apm_;
    ModulePtr next_;  // the instance that will take over, while it warms up
    EchoCancellerSetting setting_;
    EchoModuleWrap wrap_;
    int instances_made_ = 0;
    webrtc::StreamConfig config_;
    int reported_delay_ms_;
    long blocks_ = 0;
    int last_median_ = -1, last_spread_ = -1;
    float last_poor_ = -1;
    bool last_usable_ = false;
    bool skip_window_ = false;
    bool moved_ = false;
    // The last move, until a window after it has judged it.
    bool judging_ = false;
    int before_move_ms_ = 0;
    bool before_move_moved_ = false;
    double before_move_taken_db_ = 0;
    std::vector<float> taken_db_;  // dB, one per block in which the far end talked
    long renew_after_blocks_;
    long warm_up_limit_blocks_;
    long life_blocks_ = 0;
    long next_active_blocks_ = 0;
    long warm_blocks_ = 0;
    bool far_end_talks_ = false;  // in the latest reference block
    std::array<float, AEC_BLOCK_SAMPLES> render_scratch_{};
    std::array<float, AEC_BLOCK_SAMPLES> next_out_{};
    std::vector<float> delay_line_;  // the newest capture samples not yet processed
    std::vector<float> delayed_;
};

Result<ModulePtr> make_module(const EchoCancellerSetting& setting) {
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(setting.extended_filter));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(setting.delay_agnostic));
    ModulePtr apm(webrtc::AudioProcessing::Create(config));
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
    return apm;
}

}  // namespace

Result<EchoPipelinePtr> make_webrtc_echo_pipeline(const EchoCancellerSetting& setting) {
    return make_webrtc_echo_pipeline(setting, nullptr);
}

Result<EchoPipelinePtr> make_webrtc_echo_pipeline(const EchoCancellerSetting& setting, EchoModuleWrap wrap) {
    if (setting.delay_hint_ms < 0 || setting.delay_hint_ms > 500) return fail("echo pipeline: delay hint out of range");
    if (setting.capture_delay_ms < 0 || setting.capture_delay_ms > 100)
        return fail("echo pipeline: capture delay out of range");
    if (setting.suppression < 0 || setting.suppression > 2) return fail("echo pipeline: suppression level out of range");
    if (setting.renew_after_s < 0 || setting.warm_up_limit_s < 0) return fail("echo pipeline: renewal period out of range");
    auto apm = make_module(setting);
    if (!apm) return fail(apm.error());
    ModulePtr module = std::move(apm).value();
    if (wrap) module = wrap(std::move(module), 0);
    return EchoPipelinePtr(std::make_unique<WebrtcEchoPipeline>(std::move(module), setting, std::move(wrap)));
}

}  // namespace cvn::audio
