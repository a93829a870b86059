// Opening the system's sound settings, where the user grants or fixes the
// microphone: the first of GNOME's, KDE's and pavucontrol found on PATH,
// started by its argument list (never through a shell) as a process of its
// own session that this one neither waits for nor reaps later.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace cvn::onboarding_permissions {

struct SettingsProgram {
    std::string_view program;
    std::vector<std::string_view> arguments;
};

// In order of preference.
std::span<const SettingsProgram> sound_settings_programs();

inline constexpr const char* NO_SETTINGS_APPLICATION = "no sound settings application found";

// The executable `program` in a PATH list; empty and relative entries are
// skipped, so nothing is ever run from the current directory.
std::optional<std::string> find_on_path(std::string_view program, std::string_view path_list);

// Starts `executable` with `argv` (argv[0] included) detached: returns once
// it has been executed, or with the reason it could not be.
Status spawn_detached(const std::string& executable, const std::vector<std::string>& argv);

// Opens the first sound settings program found in `path_list`.
Status open_sound_settings(std::string_view path_list);

// What the settings commands call; the default one reads PATH when called.
using SettingsLauncher = std::function<Status()>;
SettingsLauncher default_settings_launcher();

}  // namespace cvn::onboarding_permissions
