/*
 * Builds the product's command table by running each module's registration function once on one
 * shared table, and routes every page call through a table built lazily on the first invoke. The
 * first registration that fails stops the build and its error is returned.
 */
#include "lib/dispatcher.h"

#include "app_shell/app_shell_commands.h"
#include "auth/commands.h"
#include "capture_commands/capture_commands.h"
#include "document_import/document_import.h"
#include "mouse_interaction/mouse_interaction_commands.h"
#include "onboarding_permissions/onboarding_commands.h"
#include "region_capture/region_capture.h"
#include "screenshot/commands.h"

namespace cvn::lib {

Result<std::shared_ptr<const CommandTable>> build_command_table() {
    auto table = std::make_shared<CommandTable>();
    // One line per module with commands.
    for (auto registration : {app_shell::register_app_shell_commands,
                              mouse_interaction::register_mouse_interaction_commands,
                              onboarding_permissions::register_onboarding_permissions_commands,
                              capture::register_capture_commands, auth::register_auth_commands,
                              screenshot::register_screenshot_commands,
                              region_capture::register_region_capture_commands,
                              document_import::register_document_import_commands}) {
        // The modules after a failing one are never called, and the partly filled table is dropped
        // with its shared pointer.
        if (auto added = registration(*table); !added) return fail(added.error());
    }
    // Handed out as a pointer to const, so nothing can add commands after the build.
    return std::shared_ptr<const CommandTable>(std::move(table));
}

bool invoke_handler(platform::App& app, platform::CommandCall call) {
    // Built once, never changed afterwards.
    static const std::shared_ptr<const CommandTable> table = [] {
        auto built = build_command_table();
        // run already refuses to start when a build fails; if one fails here anyway, the handler
        // dispatches on an empty table.
        return built ? built.value() : std::make_shared<const CommandTable>();
    }();
    return dispatch(*table, app, std::move(call));
}

}  // namespace cvn::lib
