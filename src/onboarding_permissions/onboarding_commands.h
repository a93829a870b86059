// The six onboarding and preflight commands: the permission snapshot (the
// sound-server probe on a blocking thread of the pool), the settings page
// for a permission, and the fixed device-check report. The device check's
// microphone request opens the sound settings too, then answers the report.
#pragma once

#include "lib/command_table.h"
#include "onboarding_permissions/permissions.h"
#include "onboarding_permissions/settings_launcher.h"
#include "onboarding_permissions/sound_server.h"
#include "platform/app.h"
#include "platform/result.h"

namespace cvn::onboarding_permissions {

inline constexpr const char* SETTINGS_ERROR_PREFIX = "无法打开系统设置：";

struct OnboardingBackends {
    SoundServerProbe probe;
    std::chrono::milliseconds probe_limit = SOUND_SERVER_PROBE_LIMIT;
    SettingsLauncher launcher;
    SystemClock now = [] { return std::chrono::system_clock::now(); };
};

// PulseAudio for the probe, the PATH launcher, the system clock.
OnboardingBackends default_onboarding_backends();

// Body of open_permission_settings and request_onboarding_permission: every
// permission's page is the sound settings.
Status open_permission_settings(const SettingsLauncher& launcher);

Status register_onboarding_permissions_commands(lib::CommandTable& table);
Status register_onboarding_permissions_commands_with(lib::CommandTable& table, OnboardingBackends backends);

}  // namespace cvn::onboarding_permissions
