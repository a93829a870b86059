// Echo cancellation through the real processor and pipeline (resampling, the
// system lane, the WebRTC canceller with the product's setting and its delay
// line, the residual-echo gate, the PCM encoding), fed through the audio
// channel as the capture streams feed it, started as a session starts: the
// microphone first, the loopback 0-300 ms later (drawn per case), on a clock
// 20 ppm apart, callbacks about 1 ms late. Speech on both sides (espeak-ng,
// two voices), 60 s a case, played at 48 kHz through a loudspeaker with a mild
// nonlinearity into a room with a 400 ms reverberation time, over a -60 dBFS
// microphone noise floor.
//
//   audio_bench                 the sweep, the timeline cases, the last line
//   audio_bench --search        first: every candidate setting over 20-300 ms
//   audio_bench --setting H,E,D[,F[,L]] the sweep with another setting (hint
//                               ms, extended filter 0/1, delay-agnostic 0/1,
//                               following its estimate 0/1, delay line ms)
//   --no-drift / --drift-hours N / --jobs N (parallel runs in --search)
//   --drift-ppm S,M / --drift-window MIN / --drift-only
//                               one drift row (system and microphone clocks
//                               against true time); table rows per MIN
//                               minutes; the timeline cases alone
//   --suppression 0|1|2         the canceller's suppression level (low,
//                               moderate: the product's, high)
//
// Per delay it prints ERLE over the frames where the far end speaks, from
// 10 s on, with and without the residual gate; the convergence time (the
// first second after which the no-gate ERLE stays above 20 dB); and, with the
// near talker speaking throughout, the near speech's segmental SNR over the
// frames where both talk and the share of its active frames the gate zeroes.
// Then a NaN, an infinity and a 1e30 in one block of the loopback, a far end
// in subnormal numbers (the cost per pair), and the timeline cases
// (drift_case.h): a 140 ms loopback stall, the processor 120 ms behind,
// wall-clock steps of 200 ms and 2 s, a microphone that loses 30 ms and
// 100 ms unannounced, and two 2-hour sessions with both clocks off (in
// opposite directions in the first), the devices at 48 and 44.1 kHz, each
// with its own far-end recording.
// The last line: erle_db at 100 ms (gated); erle_raw_min_db, converge_s and
// dt_snr_db the worst over 20-300 ms; erle_raw_0_10_db the worse of 0 and
// 10 ms; gated_near_pct with headphones (no echo); near_loss_db with the far
// end silent; nonfinite_recover_s the longest time from the bad block until
// every later 200 ms of no-gate ERLE is within 3 dB of the same run without
// it; drift_erle_min_db the worst minute's no-gate ERLE of both drift runs
// after their first minute; align_err_ms the largest offset error of the two
// halves of a pair in any timeline case, except in the second after an event;
// clock_step_err_ms the largest from 1 s after a clock step or microphone gap
// on; the processor thread's CPU time per pair (median of the double-talk
// runs), and 20 ms over it; realtime_x_takeover the same while a fresh
// canceller warms up beside the old one (a few minutes an hour).
#include <soxr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <random>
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
// A session's start: the loopback opens up to this long after the microphone,
// its clock this far off the microphone's, callbacks this late on average.
constexpr double LATEST_SYSTEM_START_MS = 300;
constexpr double SYSTEM_PPM = 20;
constexpr double CALLBACK_JITTER_MS = 1;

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

// The second far end, for the second long session: another voice, another
// interviewer.
const char* FAR_TEXT_B =
    "Hello, and welcome. My name is on the invitation, so let us skip that part and get going. I run the "
    "platform group, and we look after the build system, the deployment tooling and the databases. First, tell "
    "me about the last outage you were part of. What broke, who noticed first, and how long did it take to "
    "restore service? What did you change afterwards so that it could not happen the same way again? Next, "
    "a design exercise. We store several billion small files for customers in three regions. Reads are "
    "frequent, writes are rare, and some customers ask us to delete everything they own within a day. Sketch "
    "how you would lay that out, what you would cache, and how you would prove that a deletion is complete. "
    "Which part of that design worries you most? Fine. Before we finish, what would you want to learn in your "
    "first three months here, and what questions do you have for me?";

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

// The loopback as a session records it, from its own first sample on: opened
// a while after the microphone (drawn per case, the same for every run of
// the case), on a clock SYSTEM_PPM faster; silence after the far end's end,
// so that the microphone's last frames find partners.
struct Loopback {
    std::vector<float> samples;
    StreamStart start;
};

Loopback as_loopback(std::span<const float> system, const std::string& label) {
    unsigned seed = 2166136261u;  // FNV-1a of the label
    for (char ch : label) seed = (seed ^ static_cast<unsigned char>(ch)) * 16777619u;
    std::mt19937 rng(seed);
    const double start_ms = std::uniform_real_distribution<double>(0, LATEST_SYSTEM_START_MS)(rng);
    const double rate = RATE * (1 + SYSTEM_PPM * 1e-6);
    std::vector<float> own(std::size_t(double(system.size()) * rate / RATE) + 16);
    std::size_t done = 0;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    soxr_oneshot(RATE, rate, 1, system.data(), system.size(), nullptr, own.data(), own.size(), &done, nullptr, &quality,
                 nullptr);
    own.resize(done);
    const auto skip = std::min(own.size(), std::size_t(start_ms * rate / 1000));
    Loopback l;
    l.samples.assign(own.begin() + long(skip), own.end());
    l.samples.insert(l.samples.end(), RATE, 0.0f);
    l.start = StreamStart{double(skip) * 1000 / rate, SYSTEM_PPM, CALLBACK_JITTER_MS, true, seed};
    return l;
}

// One sample of the loopback replaced, `at_s` into its own stream.
struct BadSample {
    double at_s;
    float value;
};

Run run_session(std::span<const float> system, std::span<const float> mic, const audio::EchoCancellerSetting& setting,
                const std::string& label, bool beside = false, std::optional<BadSample> bad = std::nullopt) {
    Loopback l = as_loopback(system, label);
    if (bad) l.samples.at(std::size_t(bad->at_s * RATE * (1 + SYSTEM_PPM * 1e-6))) = bad->value;
    return run_processor(l.samples, mic, RATE, setting, beside, l.start);
}

double system_start_ms(const std::string& label) { return as_loopback(std::vector<float>(RATE, 0.0f), label).start.system_start_ms; }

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
    const auto run = run_session(system_of(s, c), sum(echo, s.mic_noise), setting, c.label);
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
    const auto run = run_session(system_of(s, c), sum(sum(echo, s.near), s.mic_noise), setting, c.label, beside);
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

// A NaN, an infinity and a 1e30 in one block of the loopback, 30 s into the
// 100 ms case: the seconds from the bad block until every later 200 ms (with
// the far end talking) has its no-gate ERLE within 3 dB of the same 200 ms of
// the run without it; infinite when that never comes by the end.
double nonfinite_recovery(const Scene& s, const audio::EchoCancellerSetting& setting) {
    const Case c = delay_case(100);
    const auto echo = echo_at_mic(s, c);
    const auto mic = sum(echo, s.mic_noise);
    const auto far_active = active_frames(s.late(as_processor_frames(echo, RATE)));
    constexpr double AT_S = 30;
    const float values[] = {NAN, INFINITY, 1e30f};
    std::vector<std::future<Run>> runs;
    runs.push_back(std::async(std::launch::async, [&] { return run_session(system_of(s, c), mic, setting, c.label); }));
    for (float v : values)
        runs.push_back(std::async(std::launch::async, [&, v] {
            return run_session(system_of(s, c), mic, setting, c.label, false, BadSample{AT_S, v});
        }));
    const Run clean = runs[0].get();
    if (!clean.ok) return NAN;
    const auto clean_in = s.late(clean.tap.capture_in);
    // The bad sample's partner is at most a few frames before its own time.
    const double at_ms = system_start_ms(c.label) + AT_S * 1000;
    const auto first = std::size_t(std::max(0.0, at_ms / 20 - 5));
    constexpr std::size_t WINDOW = 10;  // pairs: 200 ms
    double worst = 0;
    std::printf("a bad sample in the loopback 30 s into the %s ms case: seconds until every later 200 ms is within 3 dB "
                "of the run without it:",
                c.label.c_str());
    const char* names[] = {"NaN", "inf", "1e30"};
    for (std::size_t i = 0; i < std::size(values); ++i) {
        const Run bad = runs[i + 1].get();
        std::size_t last_off = first;
        bool tail_off = false;
        for (std::size_t k = first; k + WINDOW <= far_active.size(); k += WINDOW) {
            const double want = erle_db(clean_in, clean.tap.capture_out, far_active, k, k + WINDOW);
            if (std::isnan(want)) continue;  // the far end is silent here
            const double got = bad.ok ? erle_db(s.late(bad.tap.capture_in), bad.tap.capture_out, far_active, k, k + WINDOW)
                                      : -INFINITY;
            tail_off = !(got >= want - 3);
            if (tail_off) last_off = k + WINDOW;
        }
        const double took = tail_off ? INFINITY : double(last_off - first) / PER_SECOND;
        std::printf(" %s %s", names[i], std::isinf(took) ? "never" : fmt(took, "%.2f").c_str());
        worst = std::max(worst, took);
    }
    std::printf("\n\n");
    std::fflush(stdout);
    return worst;
}

// A far end in subnormal numbers (what a fade or a reverberation tail passes
// through): the processor thread's CPU time per pair, against the same run at
// its normal level. Subnormals cost the x86 FPU some twenty times a normal
// number's time unless they are flushed to zero.
void subnormal_cost(const Scene& s, const audio::EchoCancellerSetting& setting) {
    std::vector<float> faint(s.far);
    for (auto& v : faint) v *= 1e-40f;  // about 1e-41 while the far end talks
    const auto normal = run_session(s.far, s.mic_noise, setting, "subnormal");
    const auto tiny = run_session(faint, s.mic_noise, setting, "subnormal");
    std::printf("a far end in subnormal numbers: %.1f us per pair (%.1f at its normal level)\n\n",
                tiny.cpu_us_per_pair, normal.cpu_us_per_pair);
    std::fflush(stdout);
}

struct TimelineFigures {
    double drift_erle_min = NAN;
    double align_err = 0;
    double clock_step_err = 0;
};

// The timeline cases: a loopback stall, a processor that falls behind,
// wall-clock steps, microphone gaps, and two long sessions with drifting
// clocks, each with its own far end.
bool run_timeline_cases(const std::vector<float>& far_a, const std::vector<float>& far_b,
                        const audio::EchoCancellerSetting& setting, bool do_drift,
                        const std::vector<bench::DriftOptions>& drift_rows, double drift_hours, double drift_window,
                        TimelineFigures& out) {
    bench::DriftOptions minute;
    minute.hours = 1.0 / 60, minute.ppm = 0, minute.window_minutes = 1, minute.random_stalls = false;
    minute.mic_rate = 48000, minute.system_rate = 44100;
    minute.setting = setting;
    bench::DriftOptions stall = minute;
    stall.label = "stall";
    stall.system_stall_at_s = 30, stall.system_stall_ms = 140;
    bench::DriftOptions backlog = minute;
    backlog.label = "backlog";
    backlog.behind_at_s = 30, backlog.behind_ms = 120;
    std::vector<bench::DriftOptions> cases = {stall, backlog};
    for (double ms : {200.0, 2000.0}) {
        bench::DriftOptions step = minute;
        step.label = "wall step";
        step.wall_step_at_s = 30, step.wall_step_ms = ms;
        cases.push_back(step);
    }
    for (double ms : {30.0, 100.0}) {
        bench::DriftOptions gap = minute;
        gap.label = "microphone gap";
        gap.mic_gap_at_s = 30, gap.mic_gap_ms = ms;
        cases.push_back(gap);
    }
    if (do_drift) {
        for (bench::DriftOptions drift : drift_rows) {
            drift.hours = drift_hours;
            drift.window_minutes = drift_window;
            drift.setting = setting;
            cases.push_back(drift);
        }
    }
    for (const auto& c : cases) {
        const auto r = bench::run_drift_case(c.far_name == "B" ? far_b : far_a, RATE, c);
        if (!r.ok) {
            std::fprintf(stderr, "audio_bench: the %s case failed\n", c.label.c_str());
            return false;
        }
        out.align_err = std::max(out.align_err, r.align_err_ms);
        if (!std::isnan(r.after_event_err_ms)) out.clock_step_err = std::max(out.clock_step_err, r.after_event_err_ms);
        if (c.label == "drift")
            out.drift_erle_min =
                std::isnan(out.drift_erle_min) ? r.minute_erle_min_db : std::min(out.drift_erle_min, r.minute_erle_min_db);
    }
    return true;
}

// The long sessions: both clocks off true time, in opposite directions in the
// first, the same direction in the second (100 ppm apart each time), the
// devices at 48 and 44.1 kHz, each with its own far end.
std::vector<bench::DriftOptions> default_drift_rows() {
    bench::DriftOptions a;
    a.far_name = "A";
    a.ppm = +60, a.mic_ppm = -40;
    a.system_rate = 48000, a.mic_rate = 44100;
    bench::DriftOptions b;
    b.far_name = "B";
    b.ppm = +20, b.mic_ppm = +120;
    b.system_rate = 44100, b.mic_rate = 48000;
    return {a, b};
}

}  // namespace

int main(int argc, char** argv) {
    audio::EchoCancellerSetting setting = audio::ECHO_CANCELLER_SETTING;
    bool do_search = false, do_drift = true;
    double drift_hours = 2, drift_window = 10;
    bool drift_only = false;
    std::vector<bench::DriftOptions> drift_rows = default_drift_rows();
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
            bench::DriftOptions row = drift_rows.front();
            if (std::sscanf(argv[++i], "%lf,%lf", &row.ppm, &row.mic_ppm) < 1) return 2;
            drift_rows = {row};
        } else if (a == "--drift-only") {
            drift_only = true;
        } else if (a == "--suppression" && i + 1 < argc) {
            setting.suppression = std::atoi(argv[++i]);
        } else if (a == "--jobs" && i + 1 < argc) {
            jobs = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else {
            std::fprintf(stderr, "usage: audio_bench [--search] [--setting HINT,EXT,DA] [--no-drift] "
                                 "[--drift-hours N] [--drift-ppm S[,M]] [--drift-window MIN] [--drift-only] [--suppression 0|1|2] "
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
    const auto far_b = speech(dir, "far_b", "en-gb-scotland", FAR_TEXT_B, CASE_SECONDS, 0.08);
    if (s.far.empty() || s.near.empty() || far_b.empty()) {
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
    const auto near_alone = run_session(s.silence, sum(s.near, s.mic_noise), setting, "far end silent");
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
        TimelineFigures t;
        if (!run_timeline_cases(s.far, far_b, setting, true, drift_rows, drift_hours, drift_window, t)) return 1;
        std::printf("drift_erle_min_db=%s align_err_ms=%.2f clock_step_err_ms=%.2f\n", fmt(t.drift_erle_min).c_str(),
                    t.align_err, t.clock_step_err);
        return 0;
    }

    std::printf("the loopback opens 0-%.0f ms after the microphone (sys_start_ms, drawn per case) on a clock %+.0f ppm "
                "apart; callbacks %.0f ms late on average\n",
                LATEST_SYSTEM_START_MS, SYSTEM_PPM, CALLBACK_JITTER_MS);
    std::printf("%9s %13s %10s %9s %11s %12s %10s %11s %13s %12s\n", "delay_ms", "sys_start_ms", "erle_gated",
                "erle_raw", "converge_s", "dt_erle_raw", "dt_snr_db", "dt_snr_raw", "dt_gated_pct", "dt_cpu_us");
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
        std::printf("%9s %13.0f %10s %9s %11s %12s %10s %11s %13s %12.1f\n", row.label.c_str(),
                    system_start_ms(row.label), fmt(row.erle_gated).c_str(),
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
    const auto headphones = run_session(s.far, sum(s.near, s.mic_noise), setting, "headphones");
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

    // Headphones for the first half, then the loudspeaker: whatever the
    // canceller made of the echo-free half must not keep it from the echo.
    // The canceller's delay estimate also finds "echo" in the candidate's
    // voice over the interviewer's, so which of the candidate's words meet
    // which of the interviewer's decides what it made of that half: the
    // candidate's speech is placed at several offsets, and the worst counts.
    double switch_erle_min = INFINITY;
    {
        struct Placing {
            int delay_ms;
            std::size_t offset_s;
            double after = NAN, settled = NAN;
        };
        std::vector<Placing> placings;
        for (int delay : {100, 180})
            for (std::size_t offset : {0, 7, 13, 21, 29, 37, 43, 51}) placings.push_back({delay, offset});
        const std::size_t switched = s.far.size() / 2 / (RATE / PER_SECOND);
        std::vector<std::future<bool>> runs;
        for (auto& pl : placings)
            runs.push_back(std::async(std::launch::async, [&s, &pl, &setting, switched] {
                auto echo = echo_at_mic(s, delay_case(pl.delay_ms));
                std::fill(echo.begin(), echo.begin() + long(echo.size() / 2), 0.0f);
                std::vector<float> candidate(s.near.size());
                for (std::size_t i = 0; i < candidate.size(); ++i)
                    candidate[i] = s.near[(i + pl.offset_s * RATE) % s.near.size()];
                std::vector<bool> talks = s.near_active;
                std::rotate(talks.begin(), talks.begin() + long(pl.offset_s * PER_SECOND % talks.size()), talks.end());
                const auto far_active = active_frames(s.late(as_processor_frames(echo, RATE)));
                const auto run = run_session(s.far, sum(sum(echo, candidate), s.mic_noise), setting,
                                             "headphones, then loudspeaker");
                if (!run.ok) return false;
                std::vector<bool> far_alone(far_active.size());
                for (std::size_t k = 0; k < far_alone.size() && k < talks.size(); ++k)
                    far_alone[k] = far_active[k] && !talks[k];
                const auto in = s.late(run.tap.capture_in);
                pl.after = erle_db(in, run.tap.capture_out, far_alone, switched + MEASURE_FROM, SIZE_MAX);
                const auto conv = convergence(in, run.tap.capture_out, far_alone);
                for (std::size_t sec = switched / PER_SECOND; sec < conv.per_second.size(); ++sec) {
                    bool stays = true;
                    for (std::size_t t = sec; t < conv.per_second.size(); ++t)
                        stays = stays && (std::isnan(conv.per_second[t]) || conv.per_second[t] > 20);
                    if (stays) {
                        pl.settled = double(sec) - double(switched) / PER_SECOND;
                        break;
                    }
                }
                return true;
            }));
        for (auto& r : runs)
            if (!r.get()) {
                std::fprintf(stderr, "audio_bench: the processor lost frames\n");
                return 1;
            }
        std::vector<double> afters;
        double settled_worst = 0;
        for (const auto& pl : placings) {
            afters.push_back(pl.after);
            switch_erle_min = std::min(switch_erle_min, pl.after);
            settled_worst = std::isnan(pl.settled) ? INFINITY : std::max(settled_worst, pl.settled);
        }
        std::sort(afters.begin(), afters.end());
        std::printf("headphones for %.0f s, then the loudspeaker at 100 and 180 ms with the candidate talking, %zu "
                    "placings of the candidate's speech: no-gate ERLE from 10 s after the switch %s dB at the worst, "
                    "%s median; above 20 dB from %s s after it at the latest\n",
                    double(switched) / PER_SECOND, placings.size(), fmt(afters.front()).c_str(),
                    fmt(afters[afters.size() / 2]).c_str(),
                    std::isinf(settled_worst) ? "never" : fmt(settled_worst, "%.0f").c_str());
        std::printf("%9s %9s %11s %11s\n", "delay_ms", "offset_s", "erle_after", "settled_s");
        for (const auto& pl : placings)
            std::printf("%9d %9zu %11s %11s\n", pl.delay_ms, pl.offset_s, fmt(pl.after).c_str(),
                        std::isnan(pl.settled) ? "never" : fmt(pl.settled, "%.0f").c_str());
        std::printf("\n");
    }
    std::fflush(stdout);

    const double nonfinite_recover = nonfinite_recovery(s, setting);
    subnormal_cost(s, setting);
    TimelineFigures t;
    if (!run_timeline_cases(s.far, far_b, setting, do_drift, drift_rows, drift_hours, drift_window, t)) return 1;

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
                "gated_near_pct=%.1f near_loss_db=%.2f nonfinite_recover_s=%s drift_erle_min_db=%s align_err_ms=%.2f "
                "clock_step_err_ms=%.2f switch_erle_min_db=%s us_per_pair=%.1f realtime_x=%.1f realtime_x_takeover=%.1f\n",
                erle_100, raw_min, raw_0_10, std::isinf(converge_worst) ? "inf" : fmt(converge_worst, "%.0f").c_str(),
                dt_snr_worst, gated_near, near_loss,
                std::isinf(nonfinite_recover) ? "inf" : fmt(nonfinite_recover, "%.2f").c_str(),
                fmt(t.drift_erle_min).c_str(), t.align_err, t.clock_step_err, fmt(switch_erle_min).c_str(), us_per_pair,
                20000.0 / us_per_pair,
                20000.0 / warming.dt_cpu_us);
    return 0;
}
