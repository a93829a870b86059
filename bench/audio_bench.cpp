// Echo cancellation through the real processor: resampling, the WebRTC
// pipeline, the residual-echo gate and the PCM encoding, fed through the
// audio channel exactly as the capture streams feed it.
//
// Signals are made at run time: espeak-ng speech (22,050 Hz) as the far end,
// played through a delay and a decaying room response into the microphone,
// and a second voice as the near-end talker. For each delay it prints the
// far-only echo return loss enhancement and the double-talk output; the last
// line carries the headline figures.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture_events.h"
#include "audio/processor.h"
#include "bench_signals.h"
#include "platform/json.h"

using namespace cvn;

namespace {

constexpr std::uint32_t RATE = 22050;
constexpr std::size_t CHUNK = RATE / 50;  // 20 ms device buffers
constexpr double SETTLE_SECONDS = 2.0;    // canceller convergence, not measured

const char* FAR_TEXT =
    "Thanks for joining today. Could you walk me through a project you are proud of, and tell me what "
    "you would do differently now? How did you measure whether it worked, and what did the team learn "
    "from it? Let us also talk about how you handle disagreements about design.";
const char* NEAR_TEXT =
    "Sure. Last year I rebuilt our billing pipeline so that every invoice could be traced back to its "
    "source events, and the number of support tickets dropped by half within two months.";

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/cvn-audio-bench-XXXXXX";
        if (mkdtemp(tmpl)) path = tmpl;
    }
    ~TempDir() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
};

std::vector<float> read_wav_mono16(const std::string& file, std::uint32_t& rate) {
    std::ifstream in(file, std::ios::binary);
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u32 = [&](std::size_t i) { return b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (std::uint32_t(b[i + 3]) << 24); };
    std::vector<float> out;
    if (b.size() < 12) return out;
    for (std::size_t pos = 12; pos + 8 <= b.size();) {
        const std::string id(b.begin() + pos, b.begin() + pos + 4);
        std::size_t size = u32(pos + 4);
        const std::size_t body = pos + 8;
        size = std::min(size, b.size() - body);
        if (id == "fmt ") rate = u32(body + 4);
        if (id == "data") {
            for (std::size_t i = 0; i + 1 < size; i += 2)
                out.push_back(static_cast<std::int16_t>(b[body + i] | (b[body + i + 1] << 8)) / 32768.0f);
            break;
        }
        pos = body + size + (size & 1);
    }
    return out;
}

std::vector<float> speak(const TempDir& dir, const std::string& name, const std::string& voice, const char* text) {
    const std::string file = dir.path + "/" + name + ".wav";
    const std::string cmd = "espeak-ng -v " + voice + " -s 165 -w '" + file + "' \"" + text + "\" >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    std::uint32_t rate = 0;
    auto samples = read_wav_mono16(file, rate);
    if (rate != RATE) return {};
    return samples;
}

void normalise_rms(std::vector<float>& x, double target) {
    const double p = bench::power(x);
    if (p <= 0) return;
    const float g = static_cast<float>(target / std::sqrt(p));
    for (auto& v : x) v *= g;
}

// Direct path, one early reflection and an exponentially decaying diffuse
// tail (time constant 12 ms, 60 ms long): a laptop's speaker-to-microphone
// path in a small room, about 5 dB more direct than reverberant energy.
std::vector<float> room_response() {
    std::mt19937 rng(11);
    std::normal_distribution<float> n(0.0f, 1.0f);
    const std::size_t len = RATE * 60 / 1000;
    std::vector<float> h(len, 0.0f);
    h[0] = 0.6f;
    h[RATE * 3 / 1000] = -0.25f;  // an early reflection
    for (std::size_t i = RATE / 1000; i < len; ++i)
        h[i] += 0.03f * n(rng) * std::exp(-static_cast<float>(i) / (RATE * 0.012f));
    return h;
}

std::vector<float> echo_of(const std::vector<float>& far, const std::vector<float>& h, std::size_t delay) {
    std::vector<float> y(far.size(), 0.0f);
    for (std::size_t i = 0; i < far.size(); ++i) {
        if (far[i] == 0.0f) continue;
        for (std::size_t k = 0; k < h.size() && i + delay + k < y.size(); ++k) y[i + delay + k] += far[i] * h[k];
    }
    return y;
}

class CollectingChannel : public platform::Channel {
public:
    std::uint64_t id() const override { return 1; }
    bool send_json_text(std::string text) override {
        const bool pcm = text.rfind(R"({"kind":"pcm")", 0) == 0;
        std::lock_guard<std::mutex> lock(mutex_);
        if (pcm) {
            last_pcm_ = std::chrono::steady_clock::now();
            ++pcm_count_;
        }
        texts_.push_back(std::move(text));
        return true;
    }
    std::size_t pcm_count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pcm_count_;
    }
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }
    std::chrono::steady_clock::time_point last_pcm() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_pcm_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
    std::chrono::steady_clock::time_point last_pcm_{};
    std::size_t pcm_count_ = 0;
};

struct RunResult {
    std::vector<float> mic_out;  // 16 kHz
    std::size_t pairs = 0;
    std::size_t gated = 0;  // microphone frames sent as exact silence
    double us_per_pair = 0;       // processor thread CPU time
    double wall_us_per_pair = 0;  // first chunk in to last pair out
    bool ok = false;
};

// Feeds both sources in 20 ms chunks, system first, through the real processor.
RunResult run_processor(const std::vector<float>& system, const std::vector<float>& mic) {
    RunResult result;
    auto [tx, rx] = audio::make_bounded_channel<audio::AudioMessage>(audio::AUDIO_CHANNEL_CAPACITY);
    auto channel = std::make_shared<CollectingChannel>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    const std::uint64_t base = 1'700'000'000'000ull;
    audio::ProcessorSettings settings;
    settings.clock = [base] { return std::optional<std::uint64_t>(base); };  // never fill with silence
    auto thread = audio::start_audio_processor("bench", std::move(rx), channel, stop, std::move(settings));
    if (!thread) return result;

    const std::size_t chunks = std::min(system.size(), mic.size()) / CHUNK;
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t c = 0; c < chunks; ++c) {
        const std::uint64_t t = base + c * 20;
        tx.send(audio::AudioChunk{std::vector<float>(system.begin() + c * CHUNK, system.begin() + (c + 1) * CHUNK), t,
                                  RATE, audio::AudioSource::System});
        tx.send(audio::AudioChunk{std::vector<float>(mic.begin() + c * CHUNK, mic.begin() + (c + 1) * CHUNK), t, RATE,
                                  audio::AudioSource::Microphone});
    }
    // Every chunk makes one frame per source: wait for the last pair.
    for (int i = 0; i < 2000 && channel->pcm_count() < 2 * chunks; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto finished = channel->last_pcm();
    // CPU time of the processor thread itself: the cost on one core, whatever
    // else the machine is doing. It idles in its receive wait from here on.
    clockid_t cpu_clock;
    timespec cpu{};
    if (pthread_getcpuclockid(thread.value().native_handle(), &cpu_clock) == 0) clock_gettime(cpu_clock, &cpu);
    stop->store(true);
    thread.value().join();

    for (const auto& text : channel->texts()) {
        const auto msg = Json::parse(text);
        if (msg["kind"] != "pcm" || msg["source"] != "microphone") continue;
        const std::string b64 = msg["samplesBase64"];
        std::vector<float> frame;
        // Decode base64 -> int16 little-endian.
        std::uint32_t acc = 0;
        int bits = 0;
        std::vector<std::uint8_t> bytes;
        for (char ch : b64) {
            int v = ch >= 'A' && ch <= 'Z' ? ch - 'A' : ch >= 'a' && ch <= 'z' ? ch - 'a' + 26
                  : ch >= '0' && ch <= '9' ? ch - '0' + 52 : ch == '+' ? 62 : ch == '/' ? 63 : -1;
            if (v < 0) break;
            acc = (acc << 6) | v;
            bits += 6;
            if (bits >= 8) { bits -= 8; bytes.push_back((acc >> bits) & 0xFF); }
        }
        bool silent = true;
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            const auto s = static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8));
            silent = silent && s == 0;
            result.mic_out.push_back(s / 32767.0f);
        }
        result.gated += silent;
        ++result.pairs;
    }
    result.ok = result.pairs == chunks;
    const double wall_us = std::chrono::duration<double, std::micro>(finished - started).count();
    const double cpu_us = cpu.tv_sec * 1e6 + cpu.tv_nsec / 1e3;
    result.us_per_pair = result.pairs ? cpu_us / result.pairs : 0;
    result.wall_us_per_pair = result.pairs ? wall_us / result.pairs : 0;
    return result;
}

double power_from(const std::vector<float>& x, double rate, double from_s) {
    const std::size_t from = static_cast<std::size_t>(from_s * rate);
    if (x.size() <= from) return 0;
    return bench::power(std::span<const float>(x.data() + from, x.size() - from));
}

}  // namespace

int main() {
    TempDir dir;
    if (dir.path.empty()) {
        std::fprintf(stderr, "audio_bench: cannot make a temporary directory\n");
        return 1;
    }
    auto far_voice = speak(dir, "far", "en-us", FAR_TEXT);
    auto near_voice = speak(dir, "near", "en+f3", NEAR_TEXT);
    if (far_voice.empty() || near_voice.empty()) {
        std::fprintf(stderr, "audio_bench: espeak-ng could not make the test speech\n");
        return 1;
    }
    normalise_rms(far_voice, 0.1);    // about -20 dBFS while talking
    normalise_rms(near_voice, 0.08);

    const std::size_t total = far_voice.size() + RATE;  // a second of tail after the far end stops
    std::vector<float> far(total, 0.0f);
    std::copy(far_voice.begin(), far_voice.end(), far.begin());
    std::vector<float> near(total, 0.0f);  // the near talker answers from 3 s in
    for (std::size_t i = 0; i < near_voice.size() && 3 * RATE + i < total; ++i) near[3 * RATE + i] = near_voice[i];
    const auto h = room_response();

    double direct = 0, reverb = 0;
    for (std::size_t i = 0; i < h.size(); ++i) (i <= RATE * 3 / 1000 ? direct : reverb) += double(h[i]) * h[i];
    std::printf("far speech %.1f s, near speech %.1f s, room response %.0f ms (direct-to-reverberant %.1f dB), "
                "echo path gain %.1f dB, first %.1f s not measured\n",
                far_voice.size() / double(RATE), near_voice.size() / double(RATE), h.size() * 1000.0 / RATE,
                bench::db(direct / reverb), bench::db(direct + reverb), SETTLE_SECONDS);
    std::printf("%9s %9s %10s %10s %11s %12s %13s\n", "delay_ms", "erle_db", "gated_pct", "dt_out_db", "dt_near_db",
                "cpu_us_pair", "wall_us_pair");

    double erle_100 = 0;
    std::vector<double> us_runs;  // processor CPU time per pair, one entry per run
    for (int delay_ms : {0, 60, 100, 180}) {
        const auto echo = echo_of(far, h, static_cast<std::size_t>(delay_ms) * RATE / 1000);
        auto far_only = run_processor(far, echo);
        std::vector<float> both(total);
        for (std::size_t i = 0; i < total; ++i) both[i] = echo[i] + near[i];
        auto double_talk = run_processor(far, both);
        if (!far_only.ok || !double_talk.ok) {
            std::fprintf(stderr, "audio_bench: the processor lost frames\n");
            return 1;
        }
        const double erle = bench::db(power_from(echo, RATE, SETTLE_SECONDS) /
                                      std::max(power_from(far_only.mic_out, 16000, SETTLE_SECONDS), 1e-20));
        // Double talk: output power against the near talker's own power, and
        // against what the microphone carried (near plus echo).
        const double dt_near = bench::db(power_from(double_talk.mic_out, 16000, SETTLE_SECONDS) /
                                         power_from(near, RATE, SETTLE_SECONDS));
        const double dt_in = bench::db(power_from(double_talk.mic_out, 16000, SETTLE_SECONDS) /
                                       power_from(both, RATE, SETTLE_SECONDS));
        std::printf("%9d %9.1f %10.1f %10.1f %11.1f %12.1f %13.1f\n", delay_ms, erle,
                    100.0 * far_only.gated / far_only.pairs, dt_in, dt_near, far_only.us_per_pair,
                    far_only.wall_us_per_pair);
        if (delay_ms == 100) erle_100 = erle;
        us_runs.push_back(far_only.us_per_pair);
        us_runs.push_back(double_talk.us_per_pair);
    }

    // Near end alone, the far end silent (a loopback that delivers silence).
    std::vector<float> silence(total, 0.0f);
    auto near_only = run_processor(silence, near);
    if (!near_only.ok) {
        std::fprintf(stderr, "audio_bench: the processor lost frames\n");
        return 1;
    }
    const double near_loss = bench::db(power_from(near, RATE, SETTLE_SECONDS) /
                                       power_from(near_only.mic_out, 16000, SETTLE_SECONDS));
    us_runs.push_back(near_only.us_per_pair);
    // The median run: other work on the machine only ever adds time.
    std::sort(us_runs.begin(), us_runs.end());
    const double us_per_pair = us_runs[us_runs.size() / 2];
    std::printf("erle_db=%.1f near_loss_db=%.2f us_per_pair=%.1f realtime_x=%.1f\n", erle_100, near_loss, us_per_pair,
                20000.0 / us_per_pair);
    return 0;
}
