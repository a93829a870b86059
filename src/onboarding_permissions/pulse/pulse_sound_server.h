// The sound-server probe on PulseAudio (PipeWire's pulse server too): a
// connection of its own on a private main loop, no autospawn, no stream.
// libpulse only; its types stay inside the .cpp.
#pragma once

#include <chrono>

#include "onboarding_permissions/sound_server.h"

namespace cvn::onboarding_permissions::pulse {

// Blocks for at most `limit` (connection, authentication and the server's
// answer together). Any thread; every call has its own connection.
SoundServerAccess probe_pulse_server(std::chrono::milliseconds limit);

}  // namespace cvn::onboarding_permissions::pulse
