// The product start-up, kept apart from run_with so that the tests link the
// assembly without the product configuration and every module's commands.
#include "config/config.h"
#include "lib/dispatcher.h"
#include "lib/startup.h"

namespace cvn::lib {

int run(const BuilderFactory& make_builder) {
    std::unique_ptr<platform::AppBuilder> builder = make_builder ? make_builder() : nullptr;
    if (!builder) return fatal_error("error while building Corvane Desktop: no application builder");
    // Every body must register cleanly before the page can call one.
    if (auto table = build_command_table(); !table) return fatal_error("invalid command table: " + table.error());
    return run_with(*builder, config::build_app_context, invoke_handler);
}

}  // namespace cvn::lib
