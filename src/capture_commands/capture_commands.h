// The recording commands of the page: start_capture (a task) and stop_capture
// (main thread), over the shared CaptureState.
//
// At most one session runs and at most one device start is in progress: a
// start claims CaptureState::starting, installs a fresh cancel flag, stops any
// running session and waits for the device start on a blocking task of the
// pool; stop_capture sets the pending cancel flag and drops the running
// session. The slot lock is held only to swap fields; sessions are dropped
// after unlocking. Touches the CaptureState, the task pool and, through
// capture_session.h, the audio devices.
#pragma once

#include <memory>
#include <string>

#include "capture_commands/capture_session.h"
#include "capture_commands/capture_state.h"
#include "lib/command_table.h"
#include "platform/app.h"
#include "platform/channel.h"
#include "platform/result.h"

namespace cvn::capture {

// Answers through `reply` once the new session is in place, or with one of
// the error texts of the command. `session_id` is kept untrimmed.
void start_capture(const lib::Reply& reply, platform::App& app, const std::string& session_id,
                   const platform::ChannelPtr& on_event, const std::shared_ptr<CaptureState>& state,
                   const CaptureDevices& devices);

// Returns once the running session (if any) has been dropped.
Status stop_capture(CaptureState& state);

// With the platform's devices. Not overloaded, so it fits the dispatcher's
// list of registration functions.
Status register_capture_commands(lib::CommandTable& table);
Status register_capture_commands_with(lib::CommandTable& table, CaptureDevices devices);

}  // namespace cvn::capture
