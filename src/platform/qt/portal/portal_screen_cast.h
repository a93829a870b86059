// Screenshots in a Wayland session: the desktop portal's screen cast
// (org.freedesktop.portal.ScreenCast), whose PipeWire streams carry the
// monitors' pictures. Only a capture asks the user: the share (its session
// and one PipeWire connection) is kept for the application's run, and its
// restore token in memory, so a share the portal ended is granted again
// without a question where the portal allows. Nothing is written to disk.
//
// The D-Bus conversation runs on the main thread; share() waits for it on a
// blocking thread, never longer than the timeouts. A refusal, a late answer,
// a portal that goes away or a session it closes ends in a text; nothing
// asks again until the next share().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/screen_capture.h"

namespace cvn::platform::pipewire {
class Connection;
}

namespace cvn::platform::qt {

inline constexpr const char* SCREEN_CAST_MISSING_TEXT =
    "Screenshots in a Wayland session go through the desktop portal's screen cast, and this session offers none: "
    "no screenshot was taken.";
inline constexpr const char* SCREEN_CAST_REFUSED_TEXT = "The screen share was refused: no screenshot was taken.";
inline constexpr const char* SCREEN_CAST_LATE_TEXT =
    "The desktop portal did not answer in time: no screenshot was taken. Try again.";
inline constexpr const char* SCREEN_CAST_ENDED_TEXT = "The screen share ended: no screenshot was taken. Try again.";
inline constexpr const char* SCREEN_CAST_EMPTY_TEXT = "The screen share holds no monitor: no screenshot was taken.";
inline constexpr const char* SCREEN_CAST_NOT_SHARED_TEXT =
    "The screen share does not hold this display: no screenshot was taken. Share this display, or choose another one.";

struct ScreenCastStream {
    std::uint32_t node_id = 0;
    std::string id;  // the portal's stream id, stable for a monitor; may be empty
    std::optional<std::int32_t> x, y;
    std::optional<std::int32_t> width, height;  // the compositor's units
};

// One share the user granted, with its one PipeWire connection.
class ScreenCastShare {
public:
    // Takes `remote_fd`, the portal's PipeWire remote for this share.
    ScreenCastShare(std::vector<ScreenCastStream> streams, int remote_fd);
    ~ScreenCastShare();
    ScreenCastShare(const ScreenCastShare&) = delete;
    ScreenCastShare& operator=(const ScreenCastShare&) = delete;

    const std::vector<ScreenCastStream>& streams() const { return streams_; }
    // Blocking; any thread but the main one. The connection over the
    // remote, made on first use and shared by every capture of the share;
    // a failure stays.
    Result<pipewire::Connection*> connection(std::chrono::milliseconds timeout) const;
    bool ended() const;
    // Every wait on the connection ends.
    void end() const;

private:
    std::vector<ScreenCastStream> streams_;
    mutable std::mutex mutex_;
    mutable int remote_fd_ = -1;  // until the connection takes it
    mutable std::unique_ptr<pipewire::Connection> connection_;
    mutable std::string connect_error_ = "the screen share has no PipeWire connection";
    int ended_fd_ = -1;  // readable once the share has ended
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
    // Main thread: ends the share and every wait for one, the questions to
    // the portal that come first included; share() fails from now on.
    void close();
    PortalScreenCast(const PortalScreenCast&) = delete;
    PortalScreenCast& operator=(const PortalScreenCast&) = delete;

    // Any thread but the main one: the run's share, asking for one when there
    // is none. Callers that ask meanwhile wait for the same answer. `afresh`
    // leaves the restore token out, so the user chooses the monitors again.
    Result<std::shared_ptr<const ScreenCastShare>> share(bool afresh = false);
    // Any thread: the share, when one is granted and has not ended; never
    // asks.
    std::shared_ptr<const ScreenCastShare> current() const;
    // Any thread: the share failed its caller; it is closed, and the next
    // share() asks again.
    void drop(const std::shared_ptr<const ScreenCastShare>& share);

    const ScreenCastTimeouts& timeouts() const { return timeouts_; }

    struct State;

private:
    ScreenCastTimeouts timeouts_;
    std::shared_ptr<State> state_;
};

// Which stream of a share shows each of the X server's monitors: for each
// monitor the index of its stream, or none. A stream's position and size
// are in the compositor's logical units and either may be missing; the X
// server's (XWayland's) may be those units or those units times one scale
// (XWayland scaled by the desktop), so a stream matches a monitor whose
// rectangle is its own times one factor, the factor nearest 1 first. A
// stream without a position matches by size, and one stream left for one
// monitor left is that monitor's.
std::vector<std::optional<std::size_t>> match_streams_to_monitors(const std::vector<ScreenCastStream>& streams,
                                                                  const std::vector<CaptureDisplay>& monitors);

// The monitors of the session's X server (XWayland), as X11 lists them.
using MonitorList = std::function<Result<std::vector<CaptureDisplay>>()>;
MonitorList xwayland_monitors();

// A screen-capture session (platform/screen_capture.h) on the portal's share.
// The displays are the X server's monitors, so listing never asks the user
// and ids, names, positions and sizes are the ones the windows are placed
// in; without an X server, the monitors of a share already made (handles
// from the portal's stream ids), else none. A capture takes the share,
// asking for one when there is none or when it does not hold the display,
// and cuts a region at the same place of a stream that has more pixels
// than its monitor (a scaled monitor).
std::unique_ptr<ScreenCapture> open_portal_screen_capture(PortalScreenCast& cast,
                                                          MonitorList monitors = xwayland_monitors());

}  // namespace cvn::platform::qt
