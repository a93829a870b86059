#include "capture_commands/capture_session.h"

#include <exception>
#include <system_error>
#include <utility>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "audio/bounded_channel.h"
#include "audio/microphone_stream.h"
#include "audio/system_loopback_stream.h"

namespace cvn::capture {
namespace {

constexpr const char* MICROPHONE_START_PREFIX = "麦克风启动失败：";
constexpr const char* SYSTEM_AUDIO_START_PREFIX = "系统音频启动失败：";
constexpr const char* CANCELLED = "capture_cancelled";
constexpr const char* START_TIMEOUT = "audio_device_start_timeout";

bool is_set(const SharedFlag& flag) { return flag->load(std::memory_order_acquire); }

void name_current_thread(const char* name) {
#if defined(__linux__)
    // Linux keeps at most 15 characters of a thread name.
    const std::string cut = std::string(name).substr(0, 15);
    pthread_setname_np(pthread_self(), cut.c_str());
#else
    (void)name;
#endif
}

Result<audio::InputStream> start_microphone(const CaptureDevices& devices, audio::AudioSender sender) {
    if (devices.host) return audio::start_microphone_stream(*devices.host, std::move(sender));
    return audio::start_microphone_stream(std::move(sender));
}

Result<audio::InputStream> start_system_audio(const CaptureDevices& devices, audio::AudioSender sender) {
    if (devices.host) return audio::start_system_audio_stream(*devices.host, std::move(sender));
    return audio::start_system_audio_stream(std::move(sender));
}

// One slot: the device thread sends at most one result.
using ResultSlot = std::optional<StartResult>;

void device_start_thread_main(audio::Sender<ResultSlot> result_sender, DeviceStart start) noexcept {
    name_current_thread(DEVICE_START_THREAD_NAME);
    ResultSlot result;
    try {
        result.emplace(start_session(start.session_id, start.channel, start.cancel, start.devices));
    } catch (...) {
        // A fatal failure: no result. The waiting side sees the channel close
        // and answers as for a time-out.
    }
    // `starting` is released before the result is delivered, so the command's
    // caller never sees a finished start that still blocks the next one.
    start.guard.release();
    // Fails once nobody waits any more: the result is dropped here, and a
    // session with it (which stops it).
    if (result) (void)result_sender.send(std::move(result));
}

}  // namespace

CaptureDevices default_capture_devices() { return CaptureDevices{}; }

// ---- AudioCaptureSession ----
AudioCaptureSession::AudioCaptureSession(std::optional<audio::InputStream> microphone,
                                         std::optional<audio::InputStream> system_audio, SharedFlag stop,
                                         std::optional<std::thread> processor)
    : microphone_(std::move(microphone)),
      system_audio_(std::move(system_audio)),
      stop_(std::move(stop)),
      processor_(std::move(processor)) {}

AudioCaptureSession::~AudioCaptureSession() { drop_capture_session(*this); }

void drop_capture_session(AudioCaptureSession& session) {
    if (session.stop_) session.stop_->store(true, std::memory_order_release);
    session.microphone_.reset();
    session.system_audio_.reset();
    if (session.processor_) {
        std::thread processor = std::move(*session.processor_);
        session.processor_.reset();
        // A processor that ended by a processing failure is joined all the same.
        if (processor.joinable()) processor.join();
    }
}

// ---- StartingGuard ----
StartingGuard& StartingGuard::operator=(StartingGuard&& other) noexcept {
    if (this != &other) {
        release();
        starting_ = std::move(other.starting_);
    }
    return *this;
}

void StartingGuard::release() {
    if (starting_) starting_->store(false, std::memory_order_release);
    starting_.reset();
}

// ---- Starting a session ----
StartResult start_session(const std::string& session_id, const platform::ChannelPtr& channel, const SharedFlag& cancel,
                          const CaptureDevices& devices) {
    auto [sender, receiver] = audio::make_bounded_channel<audio::AudioMessage>(audio::AUDIO_CHANNEL_CAPACITY);
    if (is_set(cancel)) return fail(CANCELLED);

    auto microphone = start_microphone(devices, sender);
    if (!microphone) return fail(MICROPHONE_START_PREFIX + microphone.error());
    if (is_set(cancel)) return fail(CANCELLED);

    // The streams alone hold sending sides from here on, so the processor
    // sees the channel close only when both are gone.
    auto system_audio = start_system_audio(devices, std::move(sender));
    if (!system_audio) return fail(SYSTEM_AUDIO_START_PREFIX + system_audio.error());
    if (is_set(cancel)) return fail(CANCELLED);

    auto processor = devices.start_processor
                         ? devices.start_processor(session_id, std::move(receiver), channel, cancel)
                         : audio::start_audio_processor(session_id, std::move(receiver), channel, cancel);
    // On every early return above the streams are dropped (stopped) here.
    if (!processor) return fail(processor.error());

    return std::unique_ptr<CaptureSession>(std::make_unique<AudioCaptureSession>(
        std::move(microphone).value(), std::move(system_audio).value(), cancel, std::move(processor).value()));
}

StartResult start_session_with_timeout(const SharedFlag& cancel, std::chrono::milliseconds limit, DeviceStart start) {
    auto [result_sender, result_receiver] = audio::make_bounded_channel<ResultSlot>(1);
    try {
        // If the thread cannot be made, its arguments (the device start and
        // the guard with it) are destroyed: `starting` becomes false.
        std::thread(device_start_thread_main, std::move(result_sender), std::move(start)).detach();
    } catch (const std::system_error& e) {
        return fail(e.code().message());
    }

    ResultSlot result;
    // recv_timeout waits on the monotonic clock, and without limit when the
    // deadline cannot be represented.
    if (result_receiver.recv_timeout(limit, result) == audio::RecvStatus::Received && result)
        return std::move(*result);

    cancel->store(true, std::memory_order_release);
    // A result that slipped in after the wait is dropped here; once the
    // receiver is closed, later ones are dropped by the device thread.
    ResultSlot late = result_receiver.try_recv().value_or(ResultSlot{});
    result_receiver.close();
    late.reset();
    return fail(START_TIMEOUT);
}

}  // namespace cvn::capture
