/*
 * Registers the onboarding and preflight commands on a command table, with every handler sharing
 * one read-only bundle of backends: the probe, its limit, the settings launcher and the clock. The
 * permission snapshot runs the sound-server probe as a blocking task and answers through the reply
 * later. The settings commands start the launcher and return its status, and the report commands
 * build the fixed preflight report from the clock. All six adds run, and the first failing status
 * is returned.
 */
#include "onboarding_permissions/onboarding_commands.h"

#include <exception>
#include <memory>
#include <string>

#include "onboarding_permissions/pulse/pulse_sound_server.h"

namespace cvn::onboarding_permissions {

// Only the probe and the launcher are set here; probe_limit and now keep the defaults declared in
// OnboardingBackends.
OnboardingBackends default_onboarding_backends() {
    OnboardingBackends backends;
    backends.probe = pulse::probe_pulse_server;
    backends.launcher = default_settings_launcher();
    return backends;
}

Status open_permission_settings(const SettingsLauncher& launcher) {
    // A null launcher is treated as no settings application, so both cases end in the same
    // prefixed error: SETTINGS_ERROR_PREFIX followed by the launcher's message or
    // NO_SETTINGS_APPLICATION.
    Status opened = launcher ? launcher() : Status(fail(NO_SETTINGS_APPLICATION));
    if (!opened) return fail(SETTINGS_ERROR_PREFIX + opened.error());
    return {};
}

Status register_onboarding_permissions_commands(lib::CommandTable& table) {
    return register_onboarding_permissions_commands_with(table, default_onboarding_backends());
}

Status register_onboarding_permissions_commands_with(lib::CommandTable& table, OnboardingBackends backends) {
    // One const copy is captured by every handler, so the backends stay alive for as long as any
    // handler or spawned probe task holds it, even after registration returns.
    auto shared = std::make_shared<const OnboardingBackends>(std::move(backends));
    auto report = [shared] { return platform::Answer::value(to_json(build_preflight_report(shared->now))); };
    auto settings = [shared](platform::App&, lib::SystemPermission) { return open_permission_settings(shared->launcher); };
    const Status added[] = {
        table.add("get_onboarding_permissions",
                  [shared](const lib::Reply& reply, platform::App& app) {
                      // The probe waits on the sound server: a blocking thread of its own.
                      app.tasks().spawn_blocking([reply, shared] {
                          // probe_onboarding_permissions already absorbs probe exceptions; this
                          // catch turns anything else thrown while answering into a failed reply
                          // with the exception's text.
                          try {
                              reply.answer(platform::Answer::value(
                                  to_json(probe_onboarding_permissions(shared->probe, shared->probe_limit))));
                          } catch (const std::exception& e) {
                              reply.finish(Status(fail(std::string("the permission probe failed: ") + e.what())));
                          }
                      });
                  },
                  lib::injected_app()),
        table.add("request_onboarding_permission", settings, lib::injected_app(),
                  lib::arg<lib::SystemPermission>("permission")),
        table.add("open_permission_settings", settings, lib::injected_app(),
                  lib::arg<lib::SystemPermission>("permission")),
        table.add("run_preflight", report),
        // The device check's "allow" for the microphone: on Linux its access
        // is granted in the sound settings, as onboarding's is.
        table.add("request_microphone_permission",
                  [shared, report](platform::App&) {
                      // A launch failure answers only the error. The preflight report is sent only
                      // after the settings program has started.
                      if (Status opened = open_permission_settings(shared->launcher); !opened)
                          return platform::Answer::error(opened.error());
                      return report();
                  },
                  lib::injected_app()),
        table.add("request_system_audio_permission", report),
    };
    // The array initialiser has already run every add. Statuses are checked in declaration order,
    // and the first failure is returned.
    for (const Status& s : added)
        if (!s) return s;
    return {};
}

}  // namespace cvn::onboarding_permissions
