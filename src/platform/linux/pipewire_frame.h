// Pictures from PipeWire video streams over one connection that the caller
// opened (the desktop portal's remote of one screen share). The connection
// runs on a thread loop of its own for as long as it lives; each picture is
// one stream linked to a node for its first whole frame and destroyed
// again, with a round trip to the server so the link is gone before the
// call returns. Several pictures may be taken at once, from any threads.
// Raw video in any 8-bit RGB layout (BGRx, RGBx, xRGB, xBGR and their alpha
// forms, RGB, BGR) in memory buffers; a picture comes back as RGBA with
// alpha 255.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/result.h"
#include "platform/tray.h"

namespace cvn::platform::pipewire {

class Connection {
public:
    // Blocking. Takes `remote_fd` in every case: it is closed with the
    // connection, or before this returns when the connection cannot be made
    // (the server does not answer within `timeout`). `cancel_fd` (-1 for
    // none; never closed here) turns readable when the caller gives up for
    // good, the share having ended: every wait ends then, and every later
    // picture fails at once.
    static Result<std::unique_ptr<Connection>> open(int remote_fd, int cancel_fd, std::chrono::milliseconds timeout);
    // Never from one of its own takes.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Blocking. Fails with a text when the node is gone, the stream ends or
    // fails, no frame comes within `timeout`, the connection is lost or the
    // caller gave up.
    Result<RgbaImage> take_frame(std::uint32_t node_id, std::chrono::milliseconds timeout);

    struct State;

private:
    explicit Connection(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace cvn::platform::pipewire
