// The audio device layer: the small interface the input streams open devices
// through. It owns nothing itself; a backend implements it (PulseAudio in
// audio/pulse/, the scripted fake in audio/fake/).
//
// A backend hands out the default input device and the default output device
// (opened for loopback capture of what it plays), reads a device's default
// stream format, and builds an input stream of one sample type whose data and
// error callbacks run on the stream's own device thread, one call at a time.
// Dropping a stream stops it and releases the device; when the drop returns
// no callback runs any more.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/result.h"

namespace cvn::audio {

enum class DeviceErrorKind {
    DeviceBusy,
    RouteChanged,
    DeviceNotAvailable,
    HostNotAvailable,
    InvalidArgument,
    PermissionDenied,
    RealtimeDenied,
    ResourceLimit,
    StreamInvalidated,
    ConfigNotSupported,
    OperationNotSupported,
    BufferUnderrunOrOverrun,
    BackendUnclassified,
    Other,
};

// The fixed text of each kind; these reach the user through the page.
constexpr std::string_view device_error_kind_text(DeviceErrorKind kind) {
    switch (kind) {
        case DeviceErrorKind::DeviceBusy:
            return "The requested device is temporarily busy. Another application or stream may be using it.";
        case DeviceErrorKind::RouteChanged:
            return "The audio route changed. The stream was automatically rerouted to a different device.";
        case DeviceErrorKind::DeviceNotAvailable:
            return "The requested audio device is not available. It may have been disconnected.";
        case DeviceErrorKind::HostNotAvailable:
            return "The requested audio host is not available. The subsystem or daemon may not be installed or "
                   "running.";
        case DeviceErrorKind::InvalidArgument:
            return "Invalid input or argument.";
        case DeviceErrorKind::PermissionDenied:
            return "Permission denied. Grant the required access and retry.";
        case DeviceErrorKind::RealtimeDenied:
            return "Real-time scheduling was refused for the audio thread. Audio may be subject to increased "
                   "latency or glitches under load.";
        case DeviceErrorKind::ResourceLimit:
            return "An OS resource limit was reached. Freeing resources and retrying may succeed.";
        case DeviceErrorKind::StreamInvalidated:
            return "The stream configuration is no longer valid and must be rebuilt.";
        case DeviceErrorKind::ConfigNotSupported:
            return "The requested stream configuration is not supported by the device.";
        case DeviceErrorKind::OperationNotSupported:
            return "The requested operation is not supported.";
        case DeviceErrorKind::BufferUnderrunOrOverrun:
            return "A buffer underrun or overrun occurred.";
        case DeviceErrorKind::BackendUnclassified:
            return "The audio backend returned an unclassified error.";
        case DeviceErrorKind::Other:
            break;
    }
    return "An error occurred.";
}

// A device error: its kind, and optionally a message of the backend's own,
// which then wins over the kind's text.
struct DeviceError {
    DeviceErrorKind kind = DeviceErrorKind::Other;
    std::string message;

    std::string text() const { return message.empty() ? std::string(device_error_kind_text(kind)) : message; }
};

inline Error device_failure(const DeviceError& error) { return Error{error.text()}; }

// A device's default stream format. `sample_format` is the sample type's name:
// "i8", "i16", "i32", "u8", "u16", "u32", "f32" (the types a stream can be
// built with) or any other name the backend uses ("i24", "i64", "u24", "u64",
// "f64", "dsdu8", "dsdu16", "dsdu32"; PulseAudio's companding formats are
// "alaw" and "ulaw").
struct StreamFormat {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::string sample_format;
};

// What a stream is built with. The buffer size is always the device's default
// (for PulseAudio: fragments of 10 ms).
struct StreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
};

// The sample types a stream can be built with; a data callback of one of them
// picks the type. Buffers are interleaved frames of `channels` samples.
template <class S>
using SampleCallback = std::function<void(std::span<const S>)>;
using InputDataCallback =
    std::variant<SampleCallback<std::int8_t>, SampleCallback<std::int16_t>, SampleCallback<std::int32_t>,
                 SampleCallback<std::uint8_t>, SampleCallback<std::uint16_t>, SampleCallback<std::uint32_t>,
                 SampleCallback<float>>;
using StreamErrorCallback = std::function<void(const DeviceError&)>;

class DeviceStream {
public:
    virtual ~DeviceStream() = default;  // stop, release the device, end the callbacks
    virtual Status play() = 0;
};

class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    // A device that cannot record answers "Device does not support input".
    virtual Result<StreamFormat> default_input_format() = 0;
    // A device that cannot play answers "Device does not support output".
    virtual Result<StreamFormat> default_output_format() = 0;
    // On an output device the stream captures what the device plays.
    virtual Result<std::unique_ptr<DeviceStream>> build_input_stream(const StreamConfig& config, InputDataCallback data,
                                                                     StreamErrorCallback error) = 0;
};

class DeviceHost {
public:
    virtual ~DeviceHost() = default;
    // A null device: there is none. An error: the host itself cannot be
    // reached (its text is the device error's text).
    virtual Result<std::unique_ptr<AudioDevice>> default_input_device() = 0;
    virtual Result<std::unique_ptr<AudioDevice>> default_output_device() = 0;
};

// The platform's device host (PulseAudio on Linux). Stateless: every device
// it hands out opens its own server connection.
std::unique_ptr<DeviceHost> make_default_device_host();

}  // namespace cvn::audio
