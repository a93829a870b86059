/*
 * Registers the two mouse-interaction commands on the command table. Each reads its named argument
 * from the call and receives the shared MouseInteraction state injected by the table. If the first
 * add fails, its error is returned and the second command is never added.
 */
#include "mouse_interaction/mouse_interaction_commands.h"

#include <vector>

#include "mouse_interaction/hit_rect_arg.h"
#include "mouse_interaction/mouse_interaction.h"

namespace cvn::mouse_interaction {

Status register_mouse_interaction_commands(lib::CommandTable& table) {
    if (auto s = table.add(
            "set_mouse_passthrough",
            [](bool enabled, MouseInteraction& state) { return set_mouse_passthrough(enabled, state); },
            lib::arg<bool>("enabled"), lib::injected_state<MouseInteraction>());
        !s)
        return s;
    return table.add(
        "set_mouse_regions",
        [](const std::vector<HitRect>& regions, MouseInteraction& state) { return set_mouse_regions(regions, state); },
        lib::arg<std::vector<HitRect>>("regions"), lib::injected_state<MouseInteraction>());
}

}  // namespace cvn::mouse_interaction
