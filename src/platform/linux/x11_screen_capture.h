// Screen capture on X11 (platform/screen_capture.h), on a connection of its
// own, never the event loop's: one session per command call, on the blocking
// thread that makes it.
//
// Displays: RandR 1.5 monitors (a monitor that mirrors several outputs is one
// display; its handle is the first output's XID, which stays the same for a
// connector across unplugging; its name that output's name; its rectangle in
// root-window pixels, so a scaled output gives the size its pixels have on
// the desktop). Without RandR 1.5 the active CRTCs (equal rectangles once),
// without RandR the root window as one display.
// Pixels: MIT-SHM where the server shares memory with us, else GetImage in
// strips; converted to RGBA through the root visual's channel masks (depth 24
// and 30; any other depth fails with a text). A display's frame keeps the
// pixels in the shared segment the server wrote them to, made opaque there.
#pragma once

#include <memory>
#include <string>

#include "platform/result.h"
#include "platform/screen_capture.h"

namespace cvn::platform::x11 {

// Switches for tests: the product always uses the defaults.
struct CaptureOptions {
    bool use_shm = true;
    // 5 and above: monitors; 2 to 4: CRTCs; below 2: no RandR (root only).
    int randr_minor_limit = 5;
};

class X11ScreenCapture : public ScreenCapture {
public:
    // How the last capture read its pixels: "shm", "get-image" or "".
    virtual std::string last_pixel_path() const = 0;
};

// `display_name` as the X library takes it (":0"); empty means the default.
Result<std::unique_ptr<X11ScreenCapture>> open_screen_capture(const std::string& display_name,
                                                               CaptureOptions options = {});

}  // namespace cvn::platform::x11
