// Against the private PulseAudio server of tests/support/with-pulse.sh: null
// sinks "spk" (default sink; its monitor is the system loopback) and "micsink",
// whose monitor is remapped as the default source "mic".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "audio/microphone_stream.h"
#include "audio/system_loopback_stream.h"

namespace cvn::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto LONG = 5s;

// Set by the with-pulse.sh wrapper; its absence means no private server is running, and its value
// is the directory holding the server's socket and the generated tone files.
const char* pulse_dir() { return std::getenv("CVN_PULSE_DIR"); }

// GTEST_SKIP returns from the test body, so this has to be the first statement of a test to skip
// all of it.
#define REQUIRE_PULSE() \
    if (!pulse_dir()) GTEST_SKIP() << "needs tests/support/with-pulse.sh around it"

// Collects everything the command prints on stdout, read in 512-byte pieces until end of file; if
// popen fails the result is empty, which callers treat like no match.
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// Returns std::system's raw status, so only 0 means the command ran and succeeded.
int run(const std::string& command) { return std::system(command.c_str()); }

// A child process of this test, ended and reaped when it goes out of scope.
class Child {
public:
    // The child replaces itself with argv through a PATH search; if exec fails it exits with 127
    // at once, so no copy of the test runner goes on. If fork fails pid_ stays negative and the
    // destructor does nothing.
    explicit Child(std::vector<std::string> argv) {
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~Child() {
        if (pid_ <= 0) return;
        // SIGTERM and then a blocking waitpid, so the player is gone and reaped before the scope
        // ends.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

std::string tone_file(int hz) {
    const std::string path = std::string(pulse_dir()) + "/tone" + std::to_string(hz) + ".wav";
    // Eight seconds of a stereo 16-bit 48 kHz sine, 6 dB down. This is EXPECT rather than ASSERT
    // because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(run("sox -n -r 48000 -c 2 -b 16 " + path + " synth 8 sine " + std::to_string(hz) + " gain -6"), 0);
    return path;
}

// Dominant frequency of a mono signal between 100 and 3000 Hz, to 1 Hz.
int dominant_hz(const std::vector<float>& x, std::uint32_t rate) {
    // Runs the Goertzel recurrence once for each whole frequency from 100 to 3000, 2901 in all,
    // over the whole signal and keeps the strongest. Ties keep the lower frequency, since only a
    // strictly larger power replaces the best.
    int best = 0;
    double best_power = -1;
    for (int f = 100; f <= 3000; ++f) {
        const double w = 2.0 * M_PI * f / rate;
        const double c = 2.0 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (float v : x) {
            const double s0 = v + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        // Squared magnitude of this frequency's component, taken from the last two states of the
        // recurrence.
        const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
        if (power > best_power) best_power = power, best = f;
    }
    return best;
}

int module_of(const std::string& argument) {
    // Fixed-string match on the module arguments. Each line of the short listing begins with the
    // module id, which atoi reads up to the tab. With several matches only the first id is read;
    // with none, the result is -1.
    const std::string line = output_of("pactl list short modules | grep -F '" + argument + "'");
    return line.empty() ? -1 : std::atoi(line.c_str());
}

// One source's share of what a test received: samples appended in arrival order, each chunk's
// size, the last chunk's sample rate, and a count of errors with the latest message.
struct Collected {
    std::vector<float> samples;
    std::vector<std::size_t> chunk_sizes;
    std::uint32_t rate = 0;
    int errors = 0;
    std::string last_error;
};

// Reads the channel until `until` holds or the time is up; returns whether it held.
template <class Pred>
bool collect(AudioReceiver& rx, Collected& mic, Collected& sys, Clock::duration limit, Pred until) {
    // The predicate is checked before the deadline, so a condition that already holds succeeds
    // even when no time is left.
    const auto deadline = Clock::now() + limit;
    while (!until()) {
        if (Clock::now() > deadline) return false;
        AudioMessage m;
        // The 50 ms wait bounds how late the deadline and predicate are rechecked; a time-out or a
        // disconnected channel just loops until the deadline.
        if (rx.recv_timeout(50ms, m) != RecvStatus::Received) continue;
        if (auto* chunk = std::get_if<AudioChunk>(&m)) {
            Collected& c = chunk->source == AudioSource::Microphone ? mic : sys;
            c.rate = chunk->sample_rate;
            c.chunk_sizes.push_back(chunk->samples.size());
            c.samples.insert(c.samples.end(), chunk->samples.begin(), chunk->samples.end());
        } else {
            const auto& error = std::get<StreamError>(m);
            // Chunks are routed by their source enum, errors by their source string; any string
            // other than "microphone" counts as system audio.
            Collected& c = error.source == "microphone" ? mic : sys;
            ++c.errors;
            c.last_error = error.message;
        }
    }
    return true;
}

// Drops a stream on another thread and reports whether that returned.
bool drops_promptly(std::optional<InputStream>& stream) {
    auto done = std::async(std::launch::async, [&] { stream.reset(); });
    // Reports false when destroying the stream takes longer than LONG.
    return done.wait_for(LONG) == std::future_status::ready;
}

// The message a stream reports once its device or the server disappears; the tests below expect
// exactly one per stream.
const std::string GONE = "The requested audio device is not available. It may have been disconnected.";

TEST(PulseStreams, ASinkMonitorIsNoMicrophone) {
    REQUIRE_PULSE();
    // A sink monitor made the default source must be refused as a microphone. The default is put
    // back before the assertions, so a failure cannot leave it changed for later tests.
    ASSERT_EQ(run("pactl set-default-source spk.monitor"), 0);
    auto [tx, rx] = make_bounded_channel<AudioMessage>(AUDIO_CHANNEL_CAPACITY);
    auto started = start_microphone_stream(tx);
    ASSERT_EQ(run("pactl set-default-source mic"), 0);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "No microphone input device is available");
}

TEST(PulseStreams, NoServerIsAnUnavailableHost) {
    REQUIRE_PULSE();
    const std::string saved = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
    // Points the client library at a socket that does not exist, so both starts fail to reach a
    // server; the variable is restored before any assertion can end the test.
    setenv("PULSE_SERVER", (std::string("unix:") + pulse_dir() + "/no-such-socket").c_str(), 1);
    auto [tx, rx] = make_bounded_channel<AudioMessage>(AUDIO_CHANNEL_CAPACITY);
    auto mic = start_microphone_stream(tx);
    auto sys = start_system_audio_stream(tx);
    setenv("PULSE_SERVER", saved.c_str(), 1);
    const std::string host = std::string(device_error_kind_text(DeviceErrorKind::HostNotAvailable));
    ASSERT_FALSE(mic.ok());
    // Each start puts its own source-specific prefix before the host-unavailable text.
    EXPECT_EQ(mic.error(), "无法启动麦克风：" + host);
    ASSERT_FALSE(sys.ok());
    EXPECT_EQ(sys.error(), "无法启动系统音频：" + host);
}

// A data callback runs inside the server library's C code: one that throws
// loses its buffer, and the stream goes on delivering.
TEST(PulseStreams, AThrowingCallbackLosesOnlyItsBuffer) {
    REQUIRE_PULSE();
    // Builds a raw input stream on the default device rather than going through the start
    // functions, so the callback under test is the test's own.
    auto host = make_default_device_host();
    auto device = host->default_input_device();
    ASSERT_TRUE(device.ok() && device.value()) << (device.ok() ? "no device" : device.error());
    auto format = device.value()->default_input_format();
    ASSERT_TRUE(format.ok()) << format.error();
    std::atomic<int> calls{0};
    // Generic so one body fits either sample type; fetch_add returns 0 only on the first call, so
    // exactly one call throws.
    const auto body = [&calls](auto) {
        if (calls.fetch_add(1) == 0) throw std::runtime_error("callback failed");
    };
    const std::string& type = format.value().sample_format;
    ASSERT_TRUE(type == "i16" || type == "f32") << type;
    // The callback's sample type has to match the device's default format, and only i16 and f32
    // are handled here.
    InputDataCallback data = type == "f32" ? InputDataCallback(SampleCallback<float>(body))
                                           : InputDataCallback(SampleCallback<std::int16_t>(body));
    auto stream = device.value()->build_input_stream({format.value().channels, format.value().sample_rate},
                                                     std::move(data), [](const DeviceError&) {});
    ASSERT_TRUE(stream.ok()) << stream.error();
    ASSERT_TRUE(stream.value()->play().ok());
    const auto deadline = Clock::now() + LONG;
    while (calls.load() < 5 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_GE(calls.load(), 5);
}

// Power of one frequency in a stretch of samples (Goertzel).
double tone_power(const float* x, std::size_t n, double hz, std::uint32_t rate) {
    // Goertzel coefficient for hz; after the loop, s1 and s2 give the component's squared
    // magnitude.
    const double c = 2.0 * std::cos(2.0 * M_PI * hz / rate);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// Samples from `from` on until the first 100 ms that carry `hz` and not `other`.
std::optional<std::size_t> samples_until_tone(const std::vector<float>& x, std::size_t from, double hz, double other,
                                              std::uint32_t rate) {
    // A 100 ms window slid forward 10 ms at a time: at 48000 Hz, 4800 samples stepped by 480. A
    // window counts when its power at hz is more than 100 times its power at other, a 20 dB
    // margin. The offset is returned relative to `from`, so callers read it as samples since a
    // switch.
    const std::size_t window = rate / 10;
    for (std::size_t at = from; at + window <= x.size(); at += rate / 100) {
        if (tone_power(&x[at], window, hz, rate) > 100 * tone_power(&x[at], window, other, rate)) return at - from;
    }
    return std::nullopt;
}

// A headset connects and becomes the default sink: the loopback records its
// monitor within a second of audio, in the format the stream started with,
// without an error; and back again when the speakers are the default once more.
// The server moves the playing streams to each new default, so the sink left
// behind falls silent and only the one followed carries the tone.
TEST(PulseStreams, TheLoopbackFollowsTheDefaultSink) {
    REQUIRE_PULSE();
    // The headset runs at 44100 Hz mono, unlike the speakers, so following it checks that the
    // stream keeps its starting format.
    ASSERT_EQ(run("pactl load-module module-null-sink sink_name=headset rate=44100 channels=1 >/dev/null"), 0);
    ASSERT_EQ(run("pactl load-module module-sine sink=spk frequency=440 >/dev/null"), 0);
    // Runs even when an ASSERT ends the test early. It makes spk the default sink again and
    // unloads the three modules found by their arguments, including the headset sine loaded after
    // this point.
    struct Restore {
        ~Restore() {
            run("pactl set-default-sink spk");
            for (const char* m : {"frequency=440", "frequency=1000", "sink_name=headset"})
                if (const int id = module_of(m); id >= 0) run("pactl unload-module " + std::to_string(id));
        }
    } restore;
    ASSERT_EQ(run("pactl load-module module-sine sink=headset frequency=1000 >/dev/null"), 0);

    auto [tx, rx] = make_bounded_channel<AudioMessage>(AUDIO_CHANNEL_CAPACITY);
    auto started = start_system_audio_stream(std::move(tx));
    ASSERT_TRUE(started.ok()) << started.error();
    InputStream stream = std::move(started).value();
    Collected mic, sys;
    constexpr std::uint32_t RATE = 48000;
    constexpr double OFF_TONE = 700;

    // First waits until the newest 100 ms carry the speakers' 440 Hz well above the headset's 1000
    // Hz, so the stream is known to start on spk.
    ASSERT_TRUE(collect(rx, mic, sys, 10s, [&] {
        return sys.samples.size() >= RATE / 10 &&
               samples_until_tone(sys.samples, sys.samples.size() - RATE / 10, 440, 1000, RATE).has_value();
    })) << "the speakers' monitor first";

    // Switches to the headset and then back to the speakers, each time expecting the tone of the
    // sink now followed.
    for (const auto& [sink, hz] : {std::pair{"headset", 1000.0}, std::pair{"spk", 440.0}}) {
        const std::size_t switched = sys.samples.size();
        ASSERT_EQ(run(std::string("pactl set-default-sink ") + sink), 0);
        // Collects 1.2 s after the switch: up to one second for the move, and 200 ms beyond it to
        // see that the loopback stays.
        ASSERT_TRUE(collect(rx, mic, sys, 10s, [&] { return sys.samples.size() >= switched + RATE + RATE / 5; }));
        // Compares against 700 Hz, which no loaded module plays, rather than against the other
        // tone.
        const auto after = samples_until_tone(sys.samples, switched, hz, OFF_TONE, RATE);
        ASSERT_TRUE(after.has_value()) << "the loopback never reached " << sink;
        EXPECT_LE(*after, RATE) << "more than a second of audio before the loopback reached " << sink;
        EXPECT_TRUE(samples_until_tone(sys.samples, sys.samples.size() - RATE / 10, hz, OFF_TONE, RATE).has_value())
            << "the loopback stays on " << sink;
    }
    // The reported rate is the last chunk's, and it is still 48000 after following the 44100 Hz
    // headset.
    EXPECT_EQ(sys.rate, RATE);
    EXPECT_EQ(sys.errors, 0) << sys.last_error;
}

TEST(PulseStreams, TonesArriveInTenMillisecondChunksThenUnloadedDevicesFailOnce) {
    REQUIRE_PULSE();
    // The players feed the speakers and the sink whose monitor becomes the microphone; each Child
    // is killed when the test ends.
    Child speakers({"paplay", "-d", "spk", tone_file(440)});
    Child voice({"paplay", "-d", "micsink", tone_file(1000)});
    // Gives both players time to start before recording begins.
    std::this_thread::sleep_for(300ms);

    auto [tx, rx] = make_bounded_channel<AudioMessage>(AUDIO_CHANNEL_CAPACITY);
    // The microphone gets a copy of the sender and the loopback the original, so both streams feed
    // the one receiver.
    auto mic_started = start_microphone_stream(tx);
    ASSERT_TRUE(mic_started.ok()) << mic_started.error();
    auto sys_started = start_system_audio_stream(std::move(tx));
    ASSERT_TRUE(sys_started.ok()) << sys_started.error();
    // Held in optionals so each stream can be destroyed partway through the test by
    // drops_promptly.
    std::optional<InputStream> mic_stream(std::move(mic_started).value());
    std::optional<InputStream> sys_stream(std::move(sys_started).value());

    Collected mic, sys;
    // A quarter second to settle, then one second of each.
    ASSERT_TRUE(collect(rx, mic, sys, 10s, [&] { return mic.samples.size() >= 12000 && sys.samples.size() >= 12000; }));
    // Drops the settling quarter second (12000 samples at 48000 Hz), so only steady audio is
    // measured below.
    mic.samples.clear();
    sys.samples.clear();
    mic.chunk_sizes.clear();
    sys.chunk_sizes.clear();
    ASSERT_TRUE(collect(rx, mic, sys, 10s, [&] { return mic.samples.size() >= 48000 && sys.samples.size() >= 48000; }));

    for (Collected* c : {&mic, &sys}) {
        EXPECT_EQ(c->rate, 48000u);
        EXPECT_EQ(c->errors, 0);
        std::vector<std::size_t> sizes = c->chunk_sizes;
        // Median chunk size of this source; 240 to 960 mono samples is 5 to 20 ms at 48000 Hz.
        std::nth_element(sizes.begin(), sizes.begin() + sizes.size() / 2, sizes.end());
        const std::size_t median = sizes[sizes.size() / 2];
        EXPECT_GE(median, 240u) << "chunks near 10 ms, not the server's default fragment";
        EXPECT_LE(median, 960u) << "chunks near 10 ms, not the server's default fragment";
    }
    // The first second of each source must peak within 3 Hz of its own tone, which shows the two
    // streams are not crossed.
    EXPECT_NEAR(dominant_hz(std::vector<float>(sys.samples.begin(), sys.samples.begin() + 48000), 48000), 440, 3);
    EXPECT_NEAR(dominant_hz(std::vector<float>(mic.samples.begin(), mic.samples.begin() + 48000), 48000), 1000, 3);

    // The speakers go away: one error from the loopback, the microphone goes on.
    const int spk_module = module_of("sink_name=spk");
    ASSERT_GE(spk_module, 0);
    // Unloading the null sink removes the speakers and the monitor the loopback records from.
    ASSERT_EQ(run("pactl unload-module " + std::to_string(spk_module)), 0);
    ASSERT_TRUE(collect(rx, mic, sys, LONG, [&] { return sys.errors > 0; })) << "no error after the sink vanished";
    const std::size_t mic_before = mic.samples.size();
    (void)collect(rx, mic, sys, 500ms, [] { return false; });
    EXPECT_EQ(sys.errors, 1);
    EXPECT_EQ(sys.last_error, GONE);
    EXPECT_EQ(mic.errors, 0);
    EXPECT_GT(mic.samples.size(), mic_before) << "the other stream keeps delivering";
    // The failed stream must still be destroyable within LONG.
    EXPECT_TRUE(drops_promptly(sys_stream));

    // The microphone's sink goes, and with it the remapped source.
    const int mic_module = module_of("sink_name=micsink");
    ASSERT_GE(mic_module, 0);
    // Unloading micsink also takes away the remapped source built on its monitor.
    ASSERT_EQ(run("pactl unload-module " + std::to_string(mic_module)), 0);
    ASSERT_TRUE(collect(rx, mic, sys, LONG, [&] { return mic.errors > 0; })) << "no error after the source vanished";
    (void)collect(rx, mic, sys, 300ms, [] { return false; });
    EXPECT_EQ(mic.errors, 1);
    EXPECT_EQ(mic.last_error, GONE);
    EXPECT_TRUE(drops_promptly(mic_stream));
}

// A microphone the server keeps as 24-bit samples, or at a rate the stream
// resampler refuses, still records: as float, at a rate it takes.
TEST(PulseStreams, TwentyFourBitAndOddRateSourcesRecord) {
    REQUIRE_PULSE();
    // Each row gives the format and rate the source is created with, and the rate the recorded
    // chunks must report; the 11025 Hz source is expected at 48000.
    const struct { const char* format; int rate; std::uint32_t recorded_rate; } rows[] = {
        {"s24le", 48000, 48000},
        {"s24-32le", 11025, 48000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.format) + " at " + std::to_string(row.rate));
        const std::string spec = std::string(" format=") + row.format + " rate=" + std::to_string(row.rate);
        struct Modules {
            std::vector<std::string> ids;
            ~Modules() {
                run("pactl set-default-source mic");
                // The default source is reset first, then modules are unloaded newest first, so
                // the sine and the remapped source go before the sink they depend on.
                for (auto it = ids.rbegin(); it != ids.rend(); ++it) run("pactl unload-module " + *it);
            }
            // pactl prints the new module's id; trailing whitespace is trimmed, and an empty reply
            // counts as a failed load.
            bool load(const std::string& args) {
                std::string id = output_of("pactl load-module " + args);
                while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
                if (id.empty()) return false;
                ids.push_back(id);
                return true;
            }
        } modules;
        // A sink at the row's format and rate, a source remapped from its monitor with the same
        // spec, and a 1000 Hz sine into that sink.
        ASSERT_TRUE(modules.load("module-null-sink sink_name=deep channels=2" + spec));
        ASSERT_TRUE(modules.load("module-remap-source master=deep.monitor source_name=deepmic" + spec));
        ASSERT_TRUE(modules.load("module-sine sink=deep frequency=1000"));
        ASSERT_EQ(run("pactl set-default-source deepmic"), 0);

        auto [tx, rx] = make_bounded_channel<AudioMessage>(AUDIO_CHANNEL_CAPACITY);
        auto started = start_microphone_stream(std::move(tx));
        ASSERT_TRUE(started.ok()) << started.error();
        InputStream stream = std::move(started).value();
        Collected mic, sys;
        // A fifth of a second at the recorded rate, 9600 samples at 48000 Hz. Two fifths are
        // collected and only the later one is analysed, which leaves the first to settle.
        const std::size_t fifth = row.recorded_rate / 5;
        ASSERT_TRUE(collect(rx, mic, sys, 10s, [&] { return mic.samples.size() >= 2 * fifth; }));
        EXPECT_EQ(mic.rate, row.recorded_rate);
        EXPECT_EQ(mic.errors, 0) << mic.last_error;
        EXPECT_NEAR(dominant_hz(std::vector<float>(mic.samples.end() - long(fifth), mic.samples.end()),
                                row.recorded_rate),
                    1000, 3);
    }
}

// The pid of the private server of with-pulse.sh: the pulseaudio process
// whose native socket lies in CVN_PULSE_DIR.
pid_t private_server_pid() {
    // Matches only the process whose command line names this directory's native socket, so any
    // other pulseaudio process is left alone.
    const std::string socket = std::string("socket=") + pulse_dir() + "/native";
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Only all-digit entries of /proc are processes.
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // cmdline separates arguments with NUL bytes; the first is the program path, whose file
        // name must be pulseaudio.
        const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
        if (std::filesystem::path(argv0).filename() == "pulseaudio" && cmdline.find(socket) != std::string::npos) {
            return static_cast<pid_t>(std::stoi(name));
        }
    }
    // No matching process gives -1, which the caller's ASSERT_GT rejects.
    return -1;
}

TEST(PulseStreams, ServerKilledFailsEachStreamOnce) {
    REQUIRE_PULSE();
    auto [tx, rx] = make_bounded_channel<AudioMessage>(AUDIO_CHANNEL_CAPACITY);
    auto mic_started = start_microphone_stream(tx);
    ASSERT_TRUE(mic_started.ok()) << mic_started.error();
    auto sys_started = start_system_audio_stream(std::move(tx));
    ASSERT_TRUE(sys_started.ok()) << sys_started.error();
    std::optional<InputStream> mic_stream(std::move(mic_started).value());
    std::optional<InputStream> sys_stream(std::move(sys_started).value());

    Collected mic, sys;
    ASSERT_TRUE(collect(rx, mic, sys, LONG, [&] { return !mic.chunk_sizes.empty() && !sys.chunk_sizes.empty(); }));
    const pid_t server = private_server_pid();
    ASSERT_GT(server, 0);
    // SIGKILL gives the server no chance to close its clients, so each stream has to notice the
    // lost connection by itself.
    ASSERT_EQ(kill(server, SIGKILL), 0);
    ASSERT_TRUE(collect(rx, mic, sys, LONG, [&] { return mic.errors > 0 && sys.errors > 0; }));
    (void)collect(rx, mic, sys, 300ms, [] { return false; });
    EXPECT_EQ(mic.errors, 1);
    EXPECT_EQ(sys.errors, 1);
    EXPECT_EQ(mic.last_error, GONE);
    EXPECT_EQ(sys.last_error, GONE);
    EXPECT_TRUE(drops_promptly(mic_stream));
    EXPECT_TRUE(drops_promptly(sys_stream));
}

}  // namespace
}  // namespace cvn::audio
