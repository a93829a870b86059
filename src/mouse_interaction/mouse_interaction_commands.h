// The page's two click-through commands: set_mouse_regions and
// set_mouse_passthrough, on the shared MouseInteraction.
#pragma once

#include "lib/command_table.h"
#include "platform/result.h"

namespace cvn::mouse_interaction {

Status register_mouse_interaction_commands(lib::CommandTable& table);

}  // namespace cvn::mouse_interaction
