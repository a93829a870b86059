// The microphone input stream: the default input device, down-mixed to mono
// chunks at the device's own rate and sent on the audio channel with its
// errors. Error texts of the start are the user-facing ones (the capture
// session puts its own prefix in front).
#pragma once

#include "audio/audio_message.h"
#include "audio/device_layer.h"
#include "audio/input_stream.h"
#include "platform/result.h"

namespace cvn::audio {

// On the platform's device host.
Result<InputStream> start_microphone_stream(AudioSender sender);
Result<InputStream> start_microphone_stream(DeviceHost& host, AudioSender sender);

// The stream's error callback: report_stream_error with the source "microphone".
void on_microphone_stream_error(const AudioSender& sender, const std::atomic<bool>& stopping, const DeviceError& error);

}  // namespace cvn::audio
