#include "onboarding_permissions/pulse/pulse_sound_server.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>

#include <memory>

namespace cvn::onboarding_permissions::pulse {
namespace {

struct MainloopDeleter {
    void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextDeleter {
    void operator()(pa_context* c) const {
        pa_context_disconnect(c);
        pa_context_unref(c);
    }
};

// What a failed connection's error says about us.
SoundServerAccess from_error(int error) {
    switch (error) {
        case PA_ERR_ACCESS:   // refused by the server's access rules
        case PA_ERR_AUTHKEY:  // our cookie is not the server's
            return SoundServerAccess::Refused;
        default:  // no server, refused connection, time-out, protocol trouble
            return SoundServerAccess::Unreachable;
    }
}

}  // namespace

SoundServerAccess probe_pulse_server(std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;

    std::unique_ptr<pa_mainloop, MainloopDeleter> loop(pa_mainloop_new());
    if (!loop) return SoundServerAccess::Unreachable;
    std::unique_ptr<pa_context, ContextDeleter> context(pa_context_new(pa_mainloop_get_api(loop.get()), "Corvane Desktop"));
    if (!context) return SoundServerAccess::Unreachable;

    // Never start a server just to ask whether one lets us in.
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return from_error(pa_context_errno(context.get()));

    for (;;) {
        switch (pa_context_get_state(context.get())) {
            case PA_CONTEXT_READY: return SoundServerAccess::Connected;
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED: return from_error(pa_context_errno(context.get()));
            default: break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) return SoundServerAccess::Unreachable;  // a server that does not answer  // a server that does not answer
        if (pa_mainloop_prepare(loop.get(), static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop.get()) < 0 ||
            pa_mainloop_dispatch(loop.get()) < 0)
            return SoundServerAccess::Unreachable;
    }
}

}  // namespace cvn::onboarding_permissions::pulse
