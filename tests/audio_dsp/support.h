// Test doubles for the processing chain: a channel that records what the page
// would receive, a pass-through echo pipeline that can be told to fail, and
// a base64 decoder for checking PCM payloads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/echo_pipeline.h"
#include "platform/channel.h"
#include "platform/base64.h"
#include "platform/json.h"

namespace cvn::audio::testing {

class RecordingChannel : public platform::Channel {
public:
    std::uint64_t id() const override { return 1; }
    bool send_json_text(std::string text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++attempts_;
        if (closed_) return false;
        texts_.push_back(std::move(text));
        changed_.notify_all();
        return true;
    }
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }
    std::size_t attempts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return attempts_;
    }
    std::vector<Json> messages() {
        std::vector<Json> out;
        for (const auto& t : texts()) out.push_back(Json::parse(t));
        return out;
    }
    // Waits until pred(messages) holds; false after the time limit.
    bool wait_until(const std::function<bool(const std::vector<std::string>&)>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return pred(texts_); });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
    std::size_t attempts_ = 0;
    bool closed_ = false;
};

struct PipelineProbe {
    std::mutex mutex;
    std::size_t render_blocks = 0;
    std::size_t capture_blocks = 0;
    std::size_t fail_capture_at = SIZE_MAX;  // 0-based capture block that fails
    enum class Throw { Nothing, Error, OutOfMemory } throws = Throw::Nothing;  // instead of failing
    float capture_gain = 1.0f;  // what the canceller leaves of its input
    std::size_t latency = 0;    // samples the output lags the input (a delay line)
    std::string thread_name;
    bool subnormals_flushed = false;  // on the thread that runs the pipeline
};

// Whether this thread flushes subnormal numbers to zero, both those a
// computation makes and those it is given.
inline bool subnormals_flushed_here() {
    volatile float tiny = 1e-30f, subnormal = 1e-40f, one = 1.0f;
    const float made = tiny * 1e-10f;  // 1e-40 unless flushed
    const float given = subnormal * one;
    return made == 0.0f && given == 0.0f;
}

class PassThroughPipeline : public EchoPipeline {
public:
    explicit PassThroughPipeline(std::shared_ptr<PipelineProbe> probe) : probe_(std::move(probe)) {}
    Status analyze_render(std::span<const float>) override {
        std::lock_guard<std::mutex> lock(probe_->mutex);
        ++probe_->render_blocks;
        probe_->subnormals_flushed = subnormals_flushed_here();
        return {};
    }
    Status process_capture(std::span<const float> in, std::span<float> out) override {
        std::lock_guard<std::mutex> lock(probe_->mutex);
        if (probe_->capture_blocks++ == probe_->fail_capture_at) {
            if (probe_->throws == PipelineProbe::Throw::Error) throw std::runtime_error("pipeline threw");
            if (probe_->throws == PipelineProbe::Throw::OutOfMemory) throw std::bad_alloc();
            return fail("pipeline broke");
        }
        if (line_.size() < probe_->latency) line_.assign(probe_->latency, 0.0f);
        line_.insert(line_.end(), in.begin(), in.end());
        for (std::size_t i = 0; i < in.size(); ++i) out[i] = line_[i] * probe_->capture_gain;
        line_.erase(line_.begin(), line_.begin() + static_cast<std::ptrdiff_t>(in.size()));
        return {};
    }
    std::size_t capture_latency_samples() const override {
        std::lock_guard<std::mutex> lock(probe_->mutex);
        return probe_->latency;
    }

private:
    std::shared_ptr<PipelineProbe> probe_;
    std::vector<float> line_;
};

inline std::vector<std::uint8_t> base64_decode(const std::string& text) {
    const auto bytes = cvn::base64_decode(text);
    if (!bytes) return {};
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

inline std::vector<std::int16_t> decode_pcm(const std::string& base64) {
    const auto bytes = base64_decode(base64);
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
    return out;
}

}  // namespace cvn::audio::testing
