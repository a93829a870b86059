// Echo cancellation through the real processor and pipeline (resampling, the
// WebRTC canceller with the product's setting, the residual-echo gate, the
// PCM encoding), fed through the audio channel as the capture streams feed
// it. Speech on both sides (espeak-ng, two voices), 60 s a case, played at
// 48 kHz through a loudspeaker with a mild nonlinearity into a room with a
// 400 ms reverberation time, over a -60 dBFS microphone noise floor.
//
//   audio_bench                 the sweep, the drift case, the last line
//   audio_bench --search        first: every candidate setting over 20-300 ms
//   audio_bench --setting H,E,D[,F[,L]] the sweep with another setting (hint
//                               ms, extended filter 0/1, delay-agnostic 0/1,
//                               following its estimate 0/1, delay line ms)
//   --no-drift / --drift-hours N / --jobs N (parallel runs in --search)
//   --drift-ppm P / --drift-window MIN / --drift-only
//                               one clock direction; table rows per MIN
//                               minutes; the timeline cases alone
//   --suppression 0|1|2         the canceller's suppression level (low,
//                               moderate: the product's, high)
//
// Per delay it prints ERLE over the frames where the far end speaks, from
// 10 s on, with and without the residual gate; the convergence time (the
// first second after which the no-gate ERLE stays above 20 dB); and, with the
// near talker speaking throughout, the near speech's segmental SNR over the
// frames where both talk and the share of its active frames the gate zeroes.
// Then the timeline cases (drift_case.h): a 140 ms loopback stall, the
// processor 120 ms behind, and both clock directions at 100 ppm over hours.
// The last line: erle_db at 100 ms (gated); erle_raw_min_db, converge_s and
// dt_snr_db the worst over 20-300 ms; erle_raw_0_10_db the worse of 0 and
// 10 ms; gated_near_pct with headphones (no echo); near_loss_db with the far
// end silent; drift_erle_min_db the worst minute's no-gate ERLE of both drift
// runs after their first minute; align_err_ms the largest offset error of the
// two halves of a pair in any timeline case, except in the second after a
// stall or backlog; the processor thread's CPU time per pair (median of the
// double-talk runs), and 20 ms over it; realtime_x_takeover the same while a
// fresh canceller warms up beside the old one (a few minutes an hour).
#include <soxr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "drift_case.h"
#include "echo_scene.h"

using namespace cvn;
using namespace cvn::bench::echo;

namespace {

constexpr std::uint32_t RATE = 48000;  // the device rate of both streams
constexpr double CASE_SECONDS = 60;
constexpr std::size_t MEASURE_FROM = 10 * PER_SECOND;  // pairs: ERLE and double talk from 10 s on
const std::vector<int> DELAYS_MS = {0, 10, 20, 40, 60, 100, 180, 300};
constexpr int LATE_REFERENCE_MS = 20;
constexpr int WORST_FROM_MS = 20;  // the last line's worst cases: delays 20-300 ms

const char* FAR_TEXT =
    "Thanks for joining us today. I would like to start with your background. Could you walk me through a "
    "project you are proud of, and tell me what you would do differently now? How did you measure whether "
    "it worked, and what did the team learn from it? Let us also talk about how you handle disagreements "
    "about design. Suppose two senior engineers want to take the service in different directions, and the "
    "deadline is fixed. What do you do in the first week? How do you make sure the decision sticks? Now a "
    "more technical question. Imagine a queue that receives a million messages an hour, and a consumer that "
    "sometimes falls behind for several minutes. How would you keep the latency bounded, and what would you "
    "monitor? What happens when the consumer crashes halfway through a batch? Good. One last topic: tell me "
    "about a time you had to change your mind after a code review, and what convinced you.";
const char* NEAR_TEXT =
    "Sure. Last year I rebuilt our billing pipeline so that every invoice could be traced back to its source "
    "events, and the number of support tickets dropped by half within two months. Looking back, I would "
    "have written the migration plan earlier, because we lost two weeks reconciling old records by hand. We "
    "measured success with a weekly audit that compared totals between the old and the new system. When "
    "engineers disagree, I ask both of them to write down the cost of being wrong, and we pick the option "
    "that is cheapest to undo. For the queue, I would put a bound on the batch size, commit offsets only "
    "after the work is stored, and alert on the age of the oldest message rather than on the length of the "
    "queue. If the consumer crashes, the batch is replayed, so every step has to be idempotent. And yes, a "
    "reviewer once showed me that my cache could serve stale prices, so I rewrote it with versioned keys.";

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

// `seconds` of one voice at RATE: the text spoken (repeated after a pause if
// it is shorter), overall RMS `rms`.
std::vector<float> speech(const TempDir& dir, const std::string& name, const std::string& voice, const char* text,
                          double seconds, double rms) {
    const std::string file = dir.path + "/" + name + ".wav";
    const std::string cmd = "espeak-ng -v " + voice + " -s 160 -w '" + file + "' \"" + text + "\" >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    std::uint32_t rate = 0;
    const auto spoken = read_wav_mono16(file, rate);
    if (spoken.empty() || rate == 0) return {};
    std::vector<float> up(static_cast<std::size_t>(double(spoken.size()) * RATE / rate) + 16);
    std::size_t done = 0;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    if (soxr_oneshot(rate, RATE, 1, spoken.data(), spoken.size(), nullptr, up.data(), up.size(), &done, nullptr,
                     &quality, nullptr))
        return {};
    up.resize(done);
    const std::size_t n = static_cast<std::size_t>(seconds * RATE);
    std::vector<float> out;
    while (out.size() < n) {
        out.insert(out.end(), up.begin(), up.end());
        out.insert(out.end(), RATE / 2, 0.0f);  // half a second between repeats
    }
    out.resize(n);
    const double p = power(out);
    for (auto& v : out) v *= static_cast<float>(rms / std::sqrt(p));
    return out;
}

struct Scene {
    std::vector<float> far;        // what the system loopback captures
    std::vector<float> near;       // the candidate at the microphone
    std::vector<float> echo;       // the far end through loudspeaker and room, no delay
    std::vector<float> mic_noise;  // the microphone's own noise floor
    std::vector<float> silence;
    std::vector<float> near16;  // near at 16 kHz as the processor frames it, high-passed like the module
    long latency = 0;           // samples the chain's output lags its input (measured)
    // Everything compared with the output is moved by the latency first.
    std::vector<float> late(std::span<const float> x16) const { return shifted(x16, latency); }
    std::vector<bool> near_active;  // per output pair
    std::vector<float> near_ref;    // near16, late
};

struct Case {
    std::string label;
    long echo_delay = 0;      // samples the echo arrives after the reference
    long reference_late = 0;  // samples the reference arrives after the echo
};

Case delay_case(int ms) { return {std::to_string(ms), long(ms) * RATE / 1000, 0}; }
Case late_case() { return {"late" + std::to_string(LATE_REFERENCE_MS), 0, long(LATE_REFERENCE_MS) * RATE / 1000}; }

struct Row {
    std::string label;
    double erle_gated = NAN, erle_raw = NAN, converge = NAN;
    double dt_snr = NAN, dt_snr_raw = NAN, dt_gated = NAN, dt_erle = NAN;
    double cpu_us = 0, dt_cpu_us = 0;
    bool ok = false;
};

std::vector<float> system_of(const Scene& s, const Case& c) { return shifted(s.far, c.reference_late); }
std::vector<float> echo_at_mic(const Scene& s, const Case& c) { return shifted(s.echo, c.echo_delay); }

// The far-end-only run of a case: ERLE with and without the gate, convergence.
Row far_only(const Scene& s, const Case& c, const audio::EchoCancellerSetting& setting) {
    Row row;
    row.label = c.label;
    const auto echo = echo_at_mic(s, c);
    const auto far_active = active_frames(s.late(as_processor_frames(echo, RATE)));
    const auto run = run_processor(system_of(s, c), sum(echo, s.mic_noise), RATE, setting);
    if (!run.ok) return row;
    const auto in = s.late(run.tap.capture_in);
    row.erle_raw = erle_db(in, run.tap.capture_out, far_active, MEASURE_FROM, SIZE_MAX);
    row.erle_gated = erle_db(in, run.output, far_active, MEASURE_FROM, SIZE_MAX);
    row.converge = convergence(in, run.tap.capture_out, far_active).seconds;
    row.cpu_us = run.cpu_us_per_pair;
    row.ok = true;
    return row;
}

// The same case with the candidate speaking throughout: near-speech SNR over
// the frames where both talk, and the share of the candidate's frames gated.
bool double_talk(const Scene& s, const Case& c, const audio::EchoCancellerSetting& setting, Row& row,
                 bool beside = false) {
    const auto echo = echo_at_mic(s, c);
    const auto far_active = active_frames(s.late(as_processor_frames(echo, RATE)));
    const auto run = run_processor(system_of(s, c), sum(sum(echo, s.near), s.mic_noise), RATE, setting, beside);
    if (!run.ok) return false;
    std::vector<bool> both(far_active.size());
    for (std::size_t k = 0; k < both.size() && k < s.near_active.size(); ++k) both[k] = far_active[k] && s.near_active[k];
    row.dt_snr = segmental_snr_db(s.near_ref, run.output, both, MEASURE_FROM);
    row.dt_snr_raw = segmental_snr_db(s.near_ref, run.tap.capture_out, both, MEASURE_FROM);
    // The echo left while the candidate pauses: does talk over the echo lead
    // the canceller astray?
    std::vector<bool> far_alone(far_active.size());
    for (std::size_t k = 0; k < far_alone.size() && k < s.near_active.size(); ++k)
        far_alone[k] = far_active[k] && !s.near_active[k];
    row.dt_erle = erle_db(s.late(run.tap.capture_in), run.tap.capture_out, far_alone, MEASURE_FROM, SIZE_MAX);
    row.dt_gated = share_pct(run.gated, s.near_active, MEASURE_FROM);
    row.dt_cpu_us = run.cpu_us_per_pair;
    return true;
}

std::string fmt(double v, const char* format = "%.1f") {
    if (std::isnan(v)) return "never";
    char b[32];
    std::snprintf(b, sizeof b, format, v);
    return b;
}

std::string setting_text(const audio::EchoCancellerSetting& s) {
    return "hint " + std::to_string(s.delay_hint_ms) + " ms, extended filter " + (s.extended_filter ? "on" : "off") +
           ", delay-agnostic " + (s.delay_agnostic ? "on" : "off") + ", following its estimate " +
           (s.follow_estimate ? "on" : "off") + ", microphone delay line " + std::to_string(s.capture_delay_ms) +
           " ms, suppression " +
           (s.suppression == 0 ? "low" : s.suppression == 2 ? "high" : "moderate");
}

// Every candidate setting over the delays that count: the worst no-gate ERLE
// and the slowest convergence.
audio::EchoCancellerSetting search(const Scene& s, unsigned jobs) {
    std::vector<audio::EchoCancellerSetting> candidates;
    // Following the estimate works through the reports, which delay-agnostic
    // mode ignores: that pair is left out.
    for (int hint : {0, 10, 20, 30, 40, 60, 80, 100, 150})
        for (bool ext : {true, false}) {
            candidates.push_back({hint, ext, true, false});
            candidates.push_back({hint, ext, false, false});
            candidates.push_back({hint, ext, false, true});
        }
    std::vector<Case> cases;
    for (int ms : DELAYS_MS)
        if (ms >= WORST_FROM_MS) cases.push_back(delay_case(ms));

    std::printf("setting search: no-gate ERLE (dB) from 10 s on, delays %d-%d ms\n", WORST_FROM_MS, DELAYS_MS.back());
    std::printf("%5s %4s %3s %7s", "hint", "ext", "da", "follow");
    for (const auto& c : cases) std::printf(" %7s", (c.label + "ms").c_str());
    std::printf(" %8s %10s\n", "worst", "converge_s");

    struct Scored {
        audio::EchoCancellerSetting setting;
        double worst, converge, total;  // total: convergence summed over the delays, never counting 60 s
    };
    std::vector<Scored> scored;
    for (const auto& setting : candidates) {
        std::vector<std::future<Row>> pending;
        std::vector<Row> done;
        for (const auto& c : cases) {
            pending.push_back(std::async(std::launch::async, [&s, c, setting] { return far_only(s, c, setting); }));
            if (pending.size() >= jobs) {
                for (auto& r : pending) done.push_back(r.get());
                pending.clear();
            }
        }
        for (auto& r : pending) done.push_back(r.get());
        double worst = INFINITY, slowest = 0, total = 0;
        std::printf("%5d %4d %3d %7d", setting.delay_hint_ms, int(setting.extended_filter), int(setting.delay_agnostic),
                    int(setting.follow_estimate));
        for (const auto& r : done) {
            std::printf(" %7.1f", r.erle_raw);
            worst = std::min(worst, r.ok ? r.erle_raw : -99.0);
            slowest = std::isnan(r.converge) ? INFINITY : std::max(slowest, r.converge);
            total += std::isnan(r.converge) ? CASE_SECONDS : r.converge;
        }
        std::printf(" %8.1f %10s\n", worst, std::isinf(slowest) ? "never" : fmt(slowest, "%.0f").c_str());
        std::fflush(stdout);
        scored.push_back({setting, worst, slowest, total});
    }
    // The best worst case wins; within half a dB, the setting whose delays
    // are cancelled soonest altogether (fewest moves needed), then the first.
    const auto best = std::min_element(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
        if (std::fabs(a.worst - b.worst) > 0.5) return a.worst > b.worst;
        return a.total < b.total;
    });
    std::printf("best: %s (worst %.1f dB, converged by %s s)\n\n", setting_text(best->setting).c_str(), best->worst,
                std::isinf(best->converge) ? "never" : fmt(best->converge, "%.0f").c_str());
    return best->setting;
}

bool parse_setting(const char* text, audio::EchoCancellerSetting& out) {
    int hint = 0, ext = 0, da = 0, follow = 0, line = out.capture_delay_ms;
    const int n = std::sscanf(text, "%d,%d,%d,%d,%d", &hint, &ext, &da, &follow, &line);
    if (n < 3) return false;
    out = {hint, ext != 0, da != 0, follow != 0, line, out.suppression};
    return true;
}

// The lag of y behind x (0..max samples) at the peak of their correlation.
long lag_of(std::span<const float> x, std::span<const float> y, long max) {
    long best = 0;
    double best_c = -1;
    const std::size_t n = std::min(x.size(), y.size());
    for (long lag = 0; lag <= max; ++lag) {
        double c = 0;
        for (std::size_t i = std::size_t(lag); i < n; ++i) c += double(y[i]) * x[i - std::size_t(lag)];
        if (c > best_c) best_c = c, best = lag;
    }
    return best;
}

// The timeline cases: a loopback stall, a processor that falls behind,
// and the two clock directions over hours.
bool run_timeline_cases(const std::vector<float>& far, const audio::EchoCancellerSetting& setting, bool do_drift,
                        const std::vector<double>& drift_ppm, double drift_hours, double drift_window,
                        double& drift_erle_min, double& align_err) {
    bench::DriftOptions stall;
    stall.label = "stall";
    stall.hours = 1.0 / 60, stall.ppm = 0, stall.window_minutes = 1, stall.random_stalls = false;
    stall.system_stall_at_s = 30, stall.system_stall_ms = 140;
    stall.setting = setting;
    bench::DriftOptions backlog = stall;
    backlog.label = "backlog";
    backlog.system_stall_at_s = -1, backlog.system_stall_ms = 0;
    backlog.behind_at_s = 30, backlog.behind_ms = 120;
    std::vector<bench::DriftOptions> cases = {stall, backlog};
    if (do_drift) {
        for (double ppm : drift_ppm) {
            bench::DriftOptions drift;
            drift.hours = drift_hours;
            drift.ppm = ppm;
            drift.window_minutes = drift_window;
            drift.setting = setting;
            cases.push_back(drift);
        }
    }
    for (const auto& c : cases) {
        const auto r = bench::run_drift_case(far, RATE, c);
        if (!r.ok) {
            std::fprintf(stderr, "audio_bench: the %s case failed\n", c.label.c_str());
            return false;
        }
        align_err = std::max(align_err, r.align_err_ms);
        if (c.label == "drift")
            drift_erle_min = std::isnan(drift_erle_min) ? r.minute_erle_min_db : std::min(drift_erle_min, r.minute_erle_min_db);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    audio::EchoCancellerSetting setting = audio::ECHO_CANCELLER_SETTING;
    bool do_search = false, do_drift = true;
    double drift_hours = 2, drift_window = 10;
    bool drift_only = false;
    std::vector<double> drift_ppm = {100.0, -100.0};
    unsigned jobs = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--search") {
            do_search = true;
        } else if (a == "--no-drift") {
            do_drift = false;
        } else if (a == "--setting" && i + 1 < argc && parse_setting(argv[i + 1], setting)) {
            ++i;
        } else if (a == "--drift-hours" && i + 1 < argc) {
            drift_hours = std::atof(argv[++i]);
        } else if (a == "--drift-window" && i + 1 < argc) {
            drift_window = std::atof(argv[++i]);
        } else if (a == "--drift-ppm" && i + 1 < argc) {
            drift_ppm = {std::atof(argv[++i])};
        } else if (a == "--drift-only") {
            drift_only = true;
        } else if (a == "--suppression" && i + 1 < argc) {
            setting.suppression = std::atoi(argv[++i]);
        } else if (a == "--jobs" && i + 1 < argc) {
            jobs = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else {
            std::fprintf(stderr, "usage: audio_bench [--search] [--setting HINT,EXT,DA] [--no-drift] "
                                 "[--drift-hours N] [--drift-ppm P] [--drift-window MIN] [--drift-only] [--suppression 0|1|2] "
                                 "[--jobs N]\n");
            return 2;
        }
    }

    TempDir dir;
    if (dir.path.empty()) {
        std::fprintf(stderr, "audio_bench: cannot make a temporary directory\n");
        return 1;
    }
    Scene s;
    s.far = speech(dir, "far", "en-us", FAR_TEXT, CASE_SECONDS, 0.08);  // about -20 dBFS while talking
    s.near = speech(dir, "near", "en+f3", NEAR_TEXT, CASE_SECONDS, 0.04);
    if (s.far.empty() || s.near.empty()) {
        std::fprintf(stderr, "audio_bench: espeak-ng could not make the test speech\n");
        return 1;
    }
    const Room room;
    const auto h = room_response(RATE, room);
    s.echo = echo_of(s.far, h);
    s.mic_noise = noise(s.far.size(), 0.001, 5);  // -60 dBFS
    s.silence.assign(s.far.size(), 0.0f);
    s.near16 = high_passed(as_processor_frames(s.near, RATE));

    // Far end silent: what the chain does to the candidate alone; its output
    // also gives the chain's own latency, which every comparison allows for.
    const auto near_alone = run_processor(s.silence, sum(s.near, s.mic_noise), RATE, setting);
    if (!near_alone.ok) {
        std::fprintf(stderr, "audio_bench: the processor lost frames\n");
        return 1;
    }
    s.latency = lag_of(s.near16, near_alone.output, 1600);
    s.near_ref = s.late(s.near16);
    s.near_active = active_frames(s.near_ref);

    std::printf("speech 2 x %.0f s at %u Hz; room: RT60 %.0f ms, direct-to-reverberant %.0f dB, echo gain %.0f dB, "
                "loudspeaker soft saturation; echo %.1f dBFS, near %.1f dBFS, noise floor %.1f dBFS at the "
                "microphone; chain latency %.1f ms\n",
                CASE_SECONDS, RATE, room.rt60_s * 1000, room.direct_to_reverb_db, room.echo_gain_db,
                db(power(s.echo)), db(power(s.near)), db(power(s.mic_noise)), s.latency / 16.0);
    std::printf("canceller: WebRTC audio processing 0.3, legacy echo canceller, %s\n\n", setting_text(setting).c_str());

    if (do_search) setting = search(s, jobs);
    if (drift_only) {
        double drift_erle_min = NAN, align_err = 0;
        if (!run_timeline_cases(s.far, setting, true, drift_ppm, drift_hours, drift_window, drift_erle_min, align_err)) return 1;
        std::printf("drift_erle_min_db=%s align_err_ms=%.2f\n", fmt(drift_erle_min).c_str(), align_err);
        return 0;
    }

    std::printf("%9s %10s %9s %11s %12s %10s %11s %13s %12s\n", "delay_ms", "erle_gated", "erle_raw", "converge_s",
                "dt_erle_raw", "dt_snr_db", "dt_snr_raw", "dt_gated_pct", "dt_cpu_us");
    std::vector<Case> cases;
    for (int ms : DELAYS_MS) cases.push_back(delay_case(ms));
    cases.push_back(late_case());
    double erle_100 = NAN, raw_min = INFINITY, converge_worst = 0, dt_snr_worst = INFINITY, raw_0_10 = INFINITY;
    std::vector<double> dt_costs;
    for (const auto& c : cases) {
        Row row = far_only(s, c, setting);
        if (!row.ok || !double_talk(s, c, setting, row)) {
            std::fprintf(stderr, "audio_bench: the processor lost frames\n");
            return 1;
        }
        std::printf("%9s %10s %9s %11s %12s %10s %11s %13s %12.1f\n", row.label.c_str(), fmt(row.erle_gated).c_str(),
                    fmt(row.erle_raw).c_str(), fmt(row.converge, "%.0f").c_str(), fmt(row.dt_erle).c_str(),
                    fmt(row.dt_snr).c_str(), fmt(row.dt_snr_raw).c_str(), fmt(row.dt_gated).c_str(), row.dt_cpu_us);
        std::fflush(stdout);
        dt_costs.push_back(row.dt_cpu_us);
        if (c.label == "100") erle_100 = row.erle_gated;
        if (c.label == "0" || c.label == "10") raw_0_10 = std::min(raw_0_10, row.erle_raw);
        if (c.reference_late == 0 && c.echo_delay >= long(WORST_FROM_MS) * RATE / 1000) {
            raw_min = std::min(raw_min, row.erle_raw);
            converge_worst = std::isnan(row.converge) ? INFINITY : std::max(converge_worst, row.converge);
            dt_snr_worst = std::min(dt_snr_worst, row.dt_snr);
        }
    }

    // Headphones: the far end plays in the system lane but never reaches the
    // microphone.
    const auto headphones = run_processor(s.far, sum(s.near, s.mic_noise), RATE, setting);
    if (!headphones.ok) {
        std::fprintf(stderr, "audio_bench: the processor lost frames\n");
        return 1;
    }
    const double gated_near = share_pct(headphones.gated, s.near_active, MEASURE_FROM);
    const double headphones_snr = segmental_snr_db(s.near_ref, headphones.output, s.near_active, MEASURE_FROM);
    double pin = 0, pout = 0;
    const auto alone_in = s.late(near_alone.tap.capture_in);
    for (std::size_t k = MEASURE_FROM; k < s.near_active.size(); ++k) {
        if (!s.near_active[k]) continue;
        pin += frame_power(alone_in, k);
        pout += frame_power(near_alone.output, k);
    }
    const double near_loss = db(pin / std::max(pout, 1e-20));
    const double alone_snr = segmental_snr_db(s.near_ref, near_alone.output, s.near_active, MEASURE_FROM);
    std::printf("headphones (no echo): the gate zeroes %.1f %% of the candidate's active frames; segmental SNR %.1f dB\n",
                gated_near, headphones_snr);
    std::printf("far end silent: the candidate loses %.2f dB; segmental SNR %.1f dB\n", near_loss, alone_snr);

    // Headphones for the first half, then the loudspeaker (100 ms): whatever
    // the canceller made of the echo-free half must not keep it from the echo.
    {
        const Case c = delay_case(100);
        auto echo = echo_at_mic(s, c);
        const std::size_t half = echo.size() / 2;
        std::fill(echo.begin(), echo.begin() + long(half), 0.0f);
        const auto far_active = active_frames(s.late(as_processor_frames(echo, RATE)));
        const auto run = run_processor(s.far, sum(sum(echo, s.near), s.mic_noise), RATE, setting);
        std::vector<bool> far_alone(far_active.size());
        for (std::size_t k = 0; k < far_alone.size() && k < s.near_active.size(); ++k)
            far_alone[k] = far_active[k] && !s.near_active[k];
        const std::size_t switched = half / (RATE / PER_SECOND);
        const auto in = s.late(run.tap.capture_in);
        const double after = erle_db(in, run.tap.capture_out, far_alone, switched + MEASURE_FROM, SIZE_MAX);
        const auto conv = convergence(in, run.tap.capture_out, far_alone);
        double settled = NAN;
        for (std::size_t sec = switched / PER_SECOND; sec < conv.per_second.size(); ++sec) {
            bool stays = true;
            for (std::size_t t = sec; t < conv.per_second.size(); ++t)
                stays = stays && (std::isnan(conv.per_second[t]) || conv.per_second[t] > 20);
            if (stays) {
                settled = double(sec) - double(switched) / PER_SECOND;
                break;
            }
        }
        std::printf("headphones for %.0f s, then the loudspeaker at 100 ms with the candidate talking: no-gate ERLE "
                    "%s dB from 10 s after the switch, above 20 dB from %s s after it\n\n",
                    double(switched) / PER_SECOND, fmt(after).c_str(), fmt(settled, "%.0f").c_str());
    }
    std::fflush(stdout);

    double drift_erle_min = NAN, align_err = 0;
    if (!run_timeline_cases(s.far, setting, do_drift, drift_ppm, drift_hours, drift_window, drift_erle_min, align_err)) return 1;

    // Cost: the median over the double-talk runs, the costliest load (CPU
    // time of the processor thread; other work on the machine only adds).
    std::sort(dt_costs.begin(), dt_costs.end());
    const double us_per_pair = dt_costs[dt_costs.size() / 2];
    // The costliest stretch of a long session: a fresh canceller warming up
    // beside the old one (the same work as two side by side, measured so),
    // until it has heard 20 s of the far end. And what a real takeover, 1 s
    // in, costs the double-talk case.
    Row warming, takeover;
    {
        audio::EchoCancellerSetting renewing = setting;
        renewing.renew_after_s = 1;
        if (!double_talk(s, delay_case(100), setting, warming, true) ||
            !double_talk(s, delay_case(100), renewing, takeover)) {
            std::fprintf(stderr, "audio_bench: the processor lost frames\n");
            return 1;
        }
        std::printf("while a fresh canceller warms up beside the old one (100 ms, double talk): %.1f us per pair; "
                    "a takeover 1 s in: no-gate ERLE while the candidate pauses %s dB (%s without), segmental SNR "
                    "%s dB (%s without)\n\n",
                    warming.dt_cpu_us, fmt(takeover.dt_erle).c_str(), fmt(warming.dt_erle).c_str(),
                    fmt(takeover.dt_snr).c_str(), fmt(warming.dt_snr).c_str());
    }
    std::printf("erle_db=%.1f erle_raw_min_db=%.1f erle_raw_0_10_db=%.1f converge_s=%s dt_snr_db=%.1f "
                "gated_near_pct=%.1f near_loss_db=%.2f drift_erle_min_db=%s align_err_ms=%.2f us_per_pair=%.1f "
                "realtime_x=%.1f realtime_x_takeover=%.1f\n",
                erle_100, raw_min, raw_0_10, std::isinf(converge_worst) ? "inf" : fmt(converge_worst, "%.0f").c_str(),
                dt_snr_worst, gated_near, near_loss, fmt(drift_erle_min).c_str(), align_err, us_per_pair,
                20000.0 / us_per_pair, 20000.0 / warming.dt_cpu_us);
    return 0;
}
