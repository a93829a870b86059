// Whether the sound server takes this user as a client: the one question
// the microphone's onboarding state depends on under Linux. A probe opens
// its own connection and no stream (so no recording indicator lights up),
// never starts a server, and gives up after the limit it is handed.
#pragma once

#include <chrono>
#include <functional>

namespace cvn::onboarding_permissions {

enum class SoundServerAccess {
    Connected,    // the server accepted us
    Refused,      // it answered, and refused access or our credentials
    Unreachable,  // no server, a refused connection, or no answer in time
};

using SoundServerProbe = std::function<SoundServerAccess(std::chrono::milliseconds limit)>;

// The probe's limit in all: the page asks again every 2.5 s.
inline constexpr std::chrono::milliseconds SOUND_SERVER_PROBE_LIMIT{2000};

}  // namespace cvn::onboarding_permissions
