// A scripted device host for tests: per direction it answers "no device", a
// host failure, a default format or a format error, build and play failures,
// and after play() delivers a script of buffers and device errors on a device
// thread of its own, then stays silent (the loopback without packets) until
// the stream is dropped. It records what was built and how many streams live.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "audio/device_layer.h"

namespace cvn::audio {

using FakeBuffer =
    std::variant<std::vector<std::int8_t>, std::vector<std::int16_t>, std::vector<std::int32_t>,
                 std::vector<std::uint8_t>, std::vector<std::uint16_t>, std::vector<std::uint32_t>, std::vector<float>>;
using FakeEvent = std::variant<FakeBuffer, DeviceError>;

struct FakeDeviceScript {
    bool present = true;                    // false: no default device
    std::optional<DeviceError> host_error;  // the lookup itself fails
    std::variant<StreamFormat, DeviceError> format = StreamFormat{2, 48000, "f32"};
    std::optional<DeviceError> build_error;
    std::optional<DeviceError> play_error;
    std::vector<FakeEvent> events;  // delivered in order after play()
};

// What the host saw, for assertions.
struct FakeDeviceRecord {
    std::optional<StreamConfig> config;  // of the last stream built
    int sample_type_index = -1;          // InputDataCallback's index of the last stream built
    int live_streams = 0;
    int delivered_events = 0;
    bool type_mismatch = false;  // a scripted buffer of another type than the stream's
};

class FakeDeviceHost : public DeviceHost {
public:
    FakeDeviceScript input;   // the default input device
    FakeDeviceScript output;  // the default output device

    Result<std::unique_ptr<AudioDevice>> default_input_device() override;
    Result<std::unique_ptr<AudioDevice>> default_output_device() override;

    FakeDeviceRecord record() const;
    // Waits until every scripted event of the live streams has been handed to
    // its callback (each callback has returned).
    bool wait_delivered(int events, std::chrono::milliseconds timeout) const;

    struct Shared {
        mutable std::mutex mutex;
        mutable std::condition_variable changed;
        FakeDeviceRecord record;
    };

private:
    Result<std::unique_ptr<AudioDevice>> device_for(const FakeDeviceScript& script, bool is_output);
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace cvn::audio
