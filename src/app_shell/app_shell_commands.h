// The desktop shell's commands: the tray's interface language, the
// floating-window commands and the text report download.
#pragma once

#include "lib/command_table.h"
#include "platform/result.h"

namespace cvn::app_shell {

Status register_app_shell_commands(lib::CommandTable& table);

}  // namespace cvn::app_shell
