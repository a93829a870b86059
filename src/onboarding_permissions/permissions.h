// Permission onboarding and the device-check report, Linux edition: the
// snapshot of the three permissions the product cares about, and the fixed
// preflight report. On Linux only the microphone can be missing, and what
// decides it is whether the sound server accepts this user as a client
// (sound_server.h); system audio and screen capture need no permission.
// Owns no state; touches nothing but the probe it is given.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "onboarding_permissions/sound_server.h"
#include "platform/json.h"

namespace cvn::onboarding_permissions {

// The platform both records name.
inline constexpr const char* PLATFORM = "linux";

enum class PermissionState { Granted, NotRequired, Missing, Unknown };
std::string_view to_string(PermissionState state);  // "granted", "notRequired", ...

struct OnboardingPermissions {
    std::string platform = PLATFORM;
    PermissionState microphone = PermissionState::Unknown;
    PermissionState system_audio = PermissionState::NotRequired;
    PermissionState screen_recording = PermissionState::NotRequired;
};
// {platform, microphone, systemAudio, screenRecording}, in that order.
OrderedJson to_json(const OnboardingPermissions& permissions);

enum class PreflightStatus { Ready, Attention };

struct PreflightItem {
    std::string id;
    std::string label;
    std::string detail;
    PreflightStatus status = PreflightStatus::Attention;
};

struct PreflightReport {
    std::string platform = PLATFORM;
    std::uint64_t checked_at = 0;  // Unix milliseconds; 0 before 1970
    std::vector<PreflightItem> items;
    bool can_start = true;
};
// {platform, checkedAt, items: [{id, label, detail, status}], canStart}.
OrderedJson to_json(const PreflightReport& report);

using SystemClock = std::function<std::chrono::system_clock::time_point()>;

// The four fixed rows, stamped with `now`: nothing is measured here; the
// microphone, the network and the real-time service are put to the test
// when an interview starts.
PreflightReport build_preflight_report(const SystemClock& now = [] { return std::chrono::system_clock::now(); });

// Connected: "granted" (a missing device is start_capture's to report, as
// device presence is no permission); refused: "missing"; unreachable:
// "unknown".
PermissionState microphone_state(SoundServerAccess access);

// The snapshot, asking `probe` about the sound server with `limit` in all.
// Never fails: a probe that throws counts as unreachable.
OnboardingPermissions probe_onboarding_permissions(const SoundServerProbe& probe,
                                                   std::chrono::milliseconds limit = SOUND_SERVER_PROBE_LIMIT);

}  // namespace cvn::onboarding_permissions
