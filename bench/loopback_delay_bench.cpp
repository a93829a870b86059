// The echo delay the canceller sees on a real PulseAudio server: run it under
// tests/support/with-pulse.sh ("spk" the default sink, "mic" the default
// source remapped from "micsink"'s monitor). A module-loopback from the
// speakers' monitor into "micsink" stands in for the room, with a set
// latency; noise bursts play into the speakers; both capture streams and the
// processor run as in a session, with a pass-through canceller that records
// the blocks it is given. The delay is the lag of the microphone blocks
// behind the reference blocks at their correlation peak, so it holds
// everything between the two devices: the server's buffers, the capture
// fragments, the resampling and the pairing.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/microphone_stream.h"
#include "audio/processor.h"
#include "audio/system_loopback_stream.h"
#include "platform/channel.h"

using namespace cvn;

namespace {

struct Blocks {
    std::mutex mutex;
    std::vector<float> render, capture;
};

class RecordingPassThrough : public audio::EchoPipeline {
public:
    explicit RecordingPassThrough(std::shared_ptr<Blocks> blocks) : blocks_(std::move(blocks)) {}
    Status analyze_render(std::span<const float> block) override {
        std::lock_guard<std::mutex> lock(blocks_->mutex);
        blocks_->render.insert(blocks_->render.end(), block.begin(), block.end());
        return {};
    }
    Status process_capture(std::span<const float> block, std::span<float> out) override {
        std::copy(block.begin(), block.end(), out.begin());
        std::lock_guard<std::mutex> lock(blocks_->mutex);
        blocks_->capture.insert(blocks_->capture.end(), block.begin(), block.end());
        return {};
    }

private:
    std::shared_ptr<Blocks> blocks_;
};

class NullChannel : public platform::Channel {
public:
    std::uint64_t id() const override { return 1; }
    bool send_json_text(std::string) override { return true; }
};

std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// Lag (in samples) of `late` behind `early` at the normalised correlation
// peak, searched over 0..max; and the peak's height.
std::pair<long, double> lag_of(const std::vector<float>& early, const std::vector<float>& late, long max) {
    long best = 0;
    double best_c = 0;
    const std::size_t n = std::min(early.size(), late.size());
    for (long lag = 0; lag <= max && std::size_t(lag) < n; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (std::size_t i = std::size_t(lag); i < n; ++i) {
            const double a = early[i - std::size_t(lag)], b = late[i];
            xy += a * b, xx += a * a, yy += b * b;
        }
        const double c = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
        if (c > best_c) best_c = c, best = lag;
    }
    return {best, best_c};
}

// Noise bursts of 200 ms with pauses of random length, as a WAV file.
bool write_bursts(const std::string& path, double seconds) {
    const std::uint32_t rate = 48000;
    std::mt19937 rng(3);
    std::normal_distribution<float> g(0.0f, 0.15f);
    std::uniform_int_distribution<int> pause(100, 400);
    std::vector<std::int16_t> pcm;
    while (pcm.size() < seconds * rate) {
        for (int i = 0; i < int(rate) / 5; ++i) pcm.push_back(std::int16_t(std::clamp(g(rng), -1.0f, 1.0f) * 32767));
        pcm.insert(pcm.end(), std::size_t(pause(rng)) * rate / 1000, 0);
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const std::uint32_t data = std::uint32_t(pcm.size() * 2), riff = 36 + data, fmt = 16, byte_rate = rate * 2;
    const std::uint16_t pcm_tag = 1, channels = 1, align = 2, bits = 16;
    std::fwrite("RIFF", 1, 4, f), std::fwrite(&riff, 4, 1, f), std::fwrite("WAVEfmt ", 1, 8, f);
    std::fwrite(&fmt, 4, 1, f), std::fwrite(&pcm_tag, 2, 1, f), std::fwrite(&channels, 2, 1, f);
    std::fwrite(&rate, 4, 1, f), std::fwrite(&byte_rate, 4, 1, f), std::fwrite(&align, 2, 1, f);
    std::fwrite(&bits, 2, 1, f), std::fwrite("data", 1, 4, f), std::fwrite(&data, 4, 1, f);
    std::fwrite(pcm.data(), 2, pcm.size(), f);
    return std::fclose(f) == 0;
}

}  // namespace

int main() {
    const char* dir = std::getenv("CVN_PULSE_DIR");
    if (!dir) {
        std::fprintf(stderr, "loopback_delay_bench: run it under tests/support/with-pulse.sh\n");
        return 2;
    }
    const std::string bursts = std::string(dir) + "/bursts.wav";
    if (!write_bursts(bursts, 6)) return 1;

    std::printf("%17s %16s %15s %13s\n", "loopback_set_ms", "canceller_sees_ms", "path_adds_ms", "correlation");
    for (int latency : {1, 20, 60, 100}) {
        const std::string module = output_of("pactl load-module module-loopback source=spk.monitor sink=micsink "
                                             "latency_msec=" + std::to_string(latency));
        auto blocks = std::make_shared<Blocks>();
        auto [tx, rx] = audio::make_bounded_channel<audio::AudioMessage>(audio::AUDIO_CHANNEL_CAPACITY);
        auto mic = audio::start_microphone_stream(tx);
        auto sys = audio::start_system_audio_stream(std::move(tx));
        if (!mic || !sys) {
            std::fprintf(stderr, "loopback_delay_bench: %s\n", (!mic ? mic.error() : sys.error()).c_str());
            return 1;
        }
        auto stop = std::make_shared<std::atomic<bool>>(false);
        audio::ProcessorSettings settings;
        settings.make_pipeline = [blocks]() -> Result<audio::EchoPipelinePtr> {
            return audio::EchoPipelinePtr(std::make_unique<RecordingPassThrough>(blocks));
        };
        auto thread = audio::start_audio_processor("bench", std::move(rx), std::make_shared<NullChannel>(), stop,
                                                   std::move(settings));
        if (!thread) return 1;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (std::system(("paplay -d spk " + bursts).c_str()) != 0) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        stop->store(true);
        thread.value().join();
        std::optional<audio::InputStream> drop_mic(std::move(mic).value()), drop_sys(std::move(sys).value());
        drop_mic.reset();
        drop_sys.reset();
        if (!module.empty()) std::system(("pactl unload-module " + std::to_string(std::atoi(module.c_str()))).c_str());

        std::lock_guard<std::mutex> lock(blocks->mutex);
        // Per two-second stretch: the loopback module steers its own
        // latency towards the set one, so the figure may move.
        for (std::size_t from = 0; from + 2 * 16000 <= blocks->render.size(); from += 2 * 16000) {
            const std::vector<float> r(blocks->render.begin() + long(from), blocks->render.begin() + long(from + 32000));
            const std::vector<float> c(blocks->capture.begin() + long(from), blocks->capture.begin() + long(from + 32000));
            const auto [lag, corr] = lag_of(r, c, 16000 / 2);
            const double ms = lag / 16.0;
            std::printf("%17d %16.1f %15.1f %13.2f\n", latency, ms, ms - latency, corr);
        }
        std::fflush(stdout);
    }
    return 0;
}
