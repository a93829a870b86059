/*
 * Implements the scripted device host for tests. FakeDeviceHost hands out FakeDevice objects built
 * from its input or output script. A device returns the scripted format or error and builds a
 * FakeStream, whose play() starts a thread that replays the script's events through the stream's
 * callbacks. Host, devices and streams all share one Shared block: its mutex guards the record the
 * test reads back, and its condition variable `changed` wakes wait_delivered after each event and
 * after a stream is destroyed.
 */
#include "audio/fake/fake_device_host.h"

#include <chrono>
#include <thread>
#include <type_traits>
#include <utility>

namespace cvn::audio {
namespace {

class FakeStream : public DeviceStream {
public:
    FakeStream(std::shared_ptr<FakeDeviceHost::Shared> shared, FakeDeviceScript script, InputDataCallback data,
               StreamErrorCallback error)
        : shared_(std::move(shared)), script_(std::move(script)), data_(std::move(data)), error_(std::move(error)) {
        // live_streams counts each stream from construction to destruction, whether or not play()
        // was ever called.
        std::lock_guard<std::mutex> lock(shared_->mutex);
        ++shared_->record.live_streams;
    }

    ~FakeStream() override {
        {
            // The order matters. The destructor sets the stop flag, wakes run() out of its final
            // wait, joins the thread, and only then decrements live_streams, so once the count
            // drops no callback can still be running. The thread uses this object, so the join
            // must also come before the members go away.
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            --shared_->record.live_streams;
        }
        shared_->changed.notify_all();
    }

    Status play() override {
        if (script_.play_error) return device_failure(*script_.play_error);
        // A second play() starts no second thread. A scripted play error returns before any thread
        // starts.
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        return {};
    }

private:
    void run() {
        for (const FakeEvent& event : script_.events) {
            // The stop flag is checked only between events, so the destructor waits for a callback
            // already in progress.
            if (stopped()) return;
            if (const auto* error = std::get_if<DeviceError>(&event)) {
                error_(*error);
            } else {
                deliver(std::get<FakeBuffer>(event));
            }
            {
                std::lock_guard<std::mutex> lock(shared_->mutex);
                // Errors and buffers both count, including buffers dropped on a type mismatch, so
                // wait_delivered(n) means n events have been handled.
                ++shared_->record.delivered_events;
            }
            shared_->changed.notify_all();
        }
        // Then silence: no packets at all until the stream is dropped.
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stop_; });
    }

    void deliver(const FakeBuffer& buffer) {
        std::visit(
            [&](const auto& samples) {
                using S = typename std::decay_t<decltype(samples)>::value_type;
                // The buffer's element type chooses the callback. If the stream was built with
                // another sample type, nothing is delivered and only type_mismatch is set.
                if (auto* callback = std::get_if<SampleCallback<S>>(&data_)) {
                    (*callback)(std::span<const S>(samples));
                } else {
                    std::lock_guard<std::mutex> lock(shared_->mutex);
                    shared_->record.type_mismatch = true;
                }
            },
            buffer);
    }

    bool stopped() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stop_;
    }

    std::shared_ptr<FakeDeviceHost::Shared> shared_;
    FakeDeviceScript script_;
    InputDataCallback data_;
    StreamErrorCallback error_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

class FakeDevice : public AudioDevice {
public:
    FakeDevice(std::shared_ptr<FakeDeviceHost::Shared> shared, FakeDeviceScript script, bool output)
        : shared_(std::move(shared)), script_(std::move(script)), output_(output) {}

    Result<StreamFormat> default_input_format() override {
        if (output_) return fail("Device does not support input");
        return format();
    }
    Result<StreamFormat> default_output_format() override {
        if (!output_) return fail("Device does not support output");
        return format();
    }

    Result<std::unique_ptr<DeviceStream>> build_input_stream(const StreamConfig& config, InputDataCallback data,
                                                             StreamErrorCallback error) override {
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            shared_->record.config = config;
            // Recorded before the build-error check, so a test sees the requested config and the
            // callback's variant index even when the build fails.
            shared_->record.sample_type_index = static_cast<int>(data.index());
        }
        if (script_.build_error) return device_failure(*script_.build_error);
        return std::unique_ptr<DeviceStream>(
            std::make_unique<FakeStream>(shared_, script_, std::move(data), std::move(error)));
    }

private:
    Result<StreamFormat> format() const {
        if (const auto* error = std::get_if<DeviceError>(&script_.format)) return device_failure(*error);
        return std::get<StreamFormat>(script_.format);
    }

    std::shared_ptr<FakeDeviceHost::Shared> shared_;
    FakeDeviceScript script_;
    bool output_;
};

}  // namespace

Result<std::unique_ptr<AudioDevice>> FakeDeviceHost::device_for(const FakeDeviceScript& script, bool is_output) {
    if (script.host_error) return device_failure(*script.host_error);
    // A host error wins over presence. A script with present false gives a null device, which the
    // interface reads as "there is none".
    if (!script.present) return std::unique_ptr<AudioDevice>();
    return std::unique_ptr<AudioDevice>(std::make_unique<FakeDevice>(shared_, script, is_output));
}

Result<std::unique_ptr<AudioDevice>> FakeDeviceHost::default_input_device() { return device_for(input, false); }
Result<std::unique_ptr<AudioDevice>> FakeDeviceHost::default_output_device() { return device_for(output, true); }

FakeDeviceRecord FakeDeviceHost::record() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->record;
}

bool FakeDeviceHost::wait_delivered(int events, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    // Returns false on timeout. The count is shared by every stream of this host, so it adds up
    // across streams.
    return shared_->changed.wait_for(lock, timeout, [&] { return shared_->record.delivered_events >= events; });
}

}  // namespace cvn::audio
