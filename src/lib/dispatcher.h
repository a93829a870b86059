// The product's command dispatcher: the contract of lib/command_table.h with
// the bodies every module has added. A module with commands exposes
// `Status register_<module>_commands(lib::CommandTable&)`; build_command_table
// calls each of them once.
#pragma once

#include "lib/command_table.h"
#include "platform/app.h"
#include "platform/command.h"
#include "platform/result.h"

namespace cvn::lib {

// A fresh table holding every registered body; an error names a registration
// that failed (a programming error).
Result<std::shared_ptr<const CommandTable>> build_command_table();

// The invoke handler start-up registers: dispatches on the product table.
bool invoke_handler(platform::App& app, platform::CommandCall call);

}  // namespace cvn::lib
