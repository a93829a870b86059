/*
 * Builds the permission snapshot and the preflight report and turns both into ordered JSON
 * objects. The report is a set of fixed rows stamped with the clock. The snapshot maps a single
 * sound-server probe result onto the microphone state. The probe is the only outside call made
 * here, and no exception from it leaves this code.
 */
#include "onboarding_permissions/permissions.h"

namespace cvn::onboarding_permissions {
namespace {

// Only Ready gives "ready"; every other status reads as "attention".
std::string_view to_string(PreflightStatus status) {
    return status == PreflightStatus::Ready ? "ready" : "attention";
}

}  // namespace

std::string_view to_string(PermissionState state) {
    switch (state) {
        case PermissionState::Granted: return "granted";
        case PermissionState::NotRequired: return "notRequired";
        case PermissionState::Missing: return "missing";
        case PermissionState::Unknown: return "unknown";
    }
    // Reached only for a value outside the listed enumerators, such as one cast from an integer.
    return "unknown";
}

OrderedJson to_json(const OnboardingPermissions& permissions) {
    OrderedJson out = OrderedJson::object();
    out["platform"] = permissions.platform;
    out["microphone"] = to_string(permissions.microphone);
    out["systemAudio"] = to_string(permissions.system_audio);
    out["screenRecording"] = to_string(permissions.screen_recording);
    return out;
}

// Rows keep the order of report.items. Each row's keys are inserted as id, label, detail, status,
// and the ordered JSON writes them in that order.
OrderedJson to_json(const PreflightReport& report) {
    OrderedJson items = OrderedJson::array();
    for (const PreflightItem& item : report.items) {
        OrderedJson row = OrderedJson::object();
        row["id"] = item.id;
        row["label"] = item.label;
        row["detail"] = item.detail;
        row["status"] = to_string(item.status);
        items.push_back(std::move(row));
    }
    OrderedJson out = OrderedJson::object();
    out["platform"] = report.platform;
    out["checkedAt"] = report.checked_at;
    out["items"] = std::move(items);
    out["canStart"] = report.can_start;
    return out;
}

PreflightReport build_preflight_report(const SystemClock& now) {
    PreflightReport report;
    // A clock at or before the epoch leaves checked_at at 0, so a negative count is never cast to
    // unsigned. For example, 1.5 s after the epoch gives 1500.
    const auto since_epoch = now().time_since_epoch();
    if (since_epoch.count() > 0)
        report.checked_at =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
    report.items = {
        {"microphone", "麦克风", "开始面试时授权", PreflightStatus::Attention},
        {"systemAudio", "系统音频", "可用", PreflightStatus::Ready},
        {"network", "网络", "启动会话时检查", PreflightStatus::Attention},
        {"asr", "实时服务", "启动会话时检查", PreflightStatus::Attention},
    };
    // can_start stays true while three of the four rows are Attention, so none of these rows
    // blocks a start.
    report.can_start = true;
    return report;
}

PermissionState microphone_state(SoundServerAccess access) {
    switch (access) {
        case SoundServerAccess::Connected: return PermissionState::Granted;
        case SoundServerAccess::Refused: return PermissionState::Missing;
        case SoundServerAccess::Unreachable: return PermissionState::Unknown;
    }
    return PermissionState::Unknown;
}

OnboardingPermissions probe_onboarding_permissions(const SoundServerProbe& probe, std::chrono::milliseconds limit) {
    OnboardingPermissions permissions;
    // The value starts as Unreachable, so an empty probe and a probe that throws both end as
    // Unknown.
    SoundServerAccess access = SoundServerAccess::Unreachable;
    try {
        if (probe) access = probe(limit);
    } catch (...) {
        // The probe cannot fail: whatever went wrong leaves the state unknown.
    }
    // Only the microphone is set; system_audio and screen_recording keep their NotRequired
    // defaults.
    permissions.microphone = microphone_state(access);
    return permissions;
}

}  // namespace cvn::onboarding_permissions
