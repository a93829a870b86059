// The product's start-up with a test page in place of its own: the target links the page's
// assets as cvn::config::fixture_page_assets() (the overlay's test page, or the shell
// host's blank page).
#include "config/config.h"
#include "lib/dispatcher.h"
#include "lib/startup.h"
#include "platform/qt/qt_app_builder.h"

namespace cvn::config {
const platform::AssetRecord& fixture_page_assets();
}

int main(int argc, char** argv) {
    auto builder = cvn::platform::make_qt_app_builder(argc, argv);
    if (auto table = cvn::lib::build_command_table(); !table)
        return cvn::lib::fatal_error("invalid command table: " + table.error());
    return cvn::lib::run_with(
        *builder,
        [] { return cvn::config::build_app_context_for(cvn::config::configured_settings(), cvn::config::fixture_page_assets()); },
        cvn::lib::invoke_handler);
}
