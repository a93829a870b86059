// CaptureState: the shared state of recording (registered first at start-up).
//
// Owns the starting flag of a device start in progress and, under one lock,
// the running capture session and the cancel flag of the latest start. The
// capture commands are its only writers; nothing here touches a device.
#pragma once

#include <atomic>
#include <memory>

#include "platform/poisonable.h"

namespace cvn::capture {

// A running recording: its input streams and its processor thread. The audio
// module derives the real session from this; destroying a session stops it
// (streams closed, processor joined), so whoever holds one owns its devices.
class CaptureSession {
public:
    virtual ~CaptureSession() = default;
};

// Shared, reference-counted atomic flag. The cancel flag of one start becomes
// the stop flag of the session it produced: one object, compared by identity.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

inline SharedFlag new_shared_flag() { return std::make_shared<std::atomic<bool>>(false); }

// The starting flag, false at start-up: true while a device start is in progress.
inline SharedFlag new_capture_starting_flag() { return new_shared_flag(); }

struct CaptureSlot {
    std::unique_ptr<CaptureSession> session;  // empty while idle
    SharedFlag pending_cancel;                // null when no start is pending
};

struct CaptureState {
    SharedFlag starting = new_capture_starting_flag();
    Poisonable<CaptureSlot> slot;
};

}  // namespace cvn::capture
