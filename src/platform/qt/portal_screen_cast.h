// Screenshots in a Wayland session: the desktop portal's screen cast
// (org.freedesktop.portal.ScreenCast), whose PipeWire streams carry the
// monitors' pictures. The user is asked once: the share (its session and
// PipeWire connection) is kept for the application's run, and its restore
// token in memory, so a share the portal ended is granted again without a
// question where the portal allows. Nothing is written to disk.
//
// The D-Bus conversation runs on the main thread; share() waits for it on a
// blocking thread, never longer than the timeouts. A refusal, a late answer,
// a portal that goes away or a session it closes ends in a text, and the
// next share() asks again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/screen_capture.h"

namespace cvn::platform::qt {

inline constexpr const char* SCREEN_CAST_MISSING_TEXT =
    "Screenshots in a Wayland session go through the desktop portal's screen cast, and this session offers none: "
    "no screenshot was taken.";
inline constexpr const char* SCREEN_CAST_REFUSED_TEXT = "The screen share was refused: no screenshot was taken.";
inline constexpr const char* SCREEN_CAST_LATE_TEXT =
    "The desktop portal did not answer in time: no screenshot was taken. Try again.";
inline constexpr const char* SCREEN_CAST_ENDED_TEXT = "The screen share ended: no screenshot was taken. Try again.";
inline constexpr const char* SCREEN_CAST_EMPTY_TEXT = "The screen share holds no monitor: no screenshot was taken.";

struct ScreenCastStream {
    std::uint32_t node_id = 0;
    std::string id;  // the portal's stream id, stable for a monitor; may be empty
    std::optional<std::int32_t> x, y;
    std::optional<std::int32_t> width, height;  // the compositor's units
};

// One share the user granted.
class ScreenCastShare {
public:
    ScreenCastShare(std::vector<ScreenCastStream> streams, int remote_fd);
    ~ScreenCastShare();
    ScreenCastShare(const ScreenCastShare&) = delete;
    ScreenCastShare& operator=(const ScreenCastShare&) = delete;

    const std::vector<ScreenCastStream>& streams() const { return streams_; }
    int remote_fd() const { return remote_fd_; }
    // Readable once the share has ended.
    int ended_fd() const { return ended_fd_; }
    bool ended() const;
    void end() const;

private:
    std::vector<ScreenCastStream> streams_;
    int remote_fd_ = -1;
    int ended_fd_ = -1;
};

struct ScreenCastTimeouts {
    std::chrono::milliseconds call{10'000};    // each plain portal call
    std::chrono::milliseconds start{120'000};  // the user's answer
    std::chrono::milliseconds frame{5'000};    // one picture from the stream
};

class PortalScreenCast {
public:
    // Main thread.
    explicit PortalScreenCast(ScreenCastTimeouts timeouts = {});
    ~PortalScreenCast();  // main thread: close()
    // Main thread: ends the share and every wait for one; share() fails from
    // now on.
    void close();
    PortalScreenCast(const PortalScreenCast&) = delete;
    PortalScreenCast& operator=(const PortalScreenCast&) = delete;

    // Any thread but the main one: the run's share, asking for one when there
    // is none. Callers that ask meanwhile wait for the same answer.
    Result<std::shared_ptr<const ScreenCastShare>> share();
    // Any thread: the share failed its caller; it is closed, and the next
    // share() asks again.
    void drop(const std::shared_ptr<const ScreenCastShare>& share);

    const ScreenCastTimeouts& timeouts() const { return timeouts_; }

    struct State;

private:
    ScreenCastTimeouts timeouts_;
    std::shared_ptr<State> state_;
};

// A screen-capture session (platform/screen_capture.h) on the portal's share:
// one display per shared monitor. Where the session's X server (XWayland)
// has a monitor at the same position, the display takes its handle, name
// and size from there, so ids and names match what X11 reports; else the
// handle is made from the portal's stream id. The primary display is the X
// server's primary, else the one at the desktop's origin.
std::unique_ptr<ScreenCapture> open_portal_screen_capture(PortalScreenCast& cast);

}  // namespace cvn::platform::qt
