// One picture from a PipeWire video stream: connects to a node through a
// PipeWire connection the caller opened (the desktop portal's remote),
// takes the first whole frame and disconnects. Raw video in any 8-bit RGB
// layout (BGRx, RGBx, xRGB, xBGR and their alpha forms, RGB, BGR) in
// memory buffers; the picture comes back as RGBA with alpha 255.
// Blocking; any thread. Each call runs a PipeWire loop of its own.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/result.h"
#include "platform/tray.h"

namespace cvn::platform::pipewire {

struct FrameRequest {
    int remote_fd = -1;  // duplicated, never closed here
    std::uint32_t node_id = 0;
    std::chrono::milliseconds timeout{5000};
    // Readable when the caller gives up (the share ended): the wait ends at
    // once. -1 for none.
    int cancel_fd = -1;
};

// Fails with a text when the node is gone, the stream ends or fails, no
// frame comes within the timeout, or cancel_fd turns readable.
Result<RgbaImage> take_frame(const FrameRequest& request);

}  // namespace cvn::platform::pipewire
