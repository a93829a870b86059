// Registers the four sign-in commands (begin_desktop_auth, poll_desktop_auth,
// refresh_desktop_session, clear_desktop_session) with the command table.
// The bodies share one DesktopAuth, created here and owned by the table.
#pragma once

#include <memory>

#include "auth/desktop_auth.h"
#include "lib/command_table.h"
#include "platform/result.h"

namespace cvn::auth {

// With the real store and client (make_desktop_auth). Not overloaded, so it
// fits the dispatcher's list of registration functions.
Status register_auth_commands(lib::CommandTable& table);
// With a DesktopAuth of the caller's (tests).
Status register_auth_commands_with(lib::CommandTable& table, std::shared_ptr<DesktopAuth> auth);

}  // namespace cvn::auth
