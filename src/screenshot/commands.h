// The screenshot commands `list_screenshot_displays` and `capture_screenshot`
// (its region branch is region_capture's). Both run as tasks and do all of
// their work on one blocking thread of the task pool each.
#pragma once

#include "lib/command_table.h"
#include "region_capture/region_capture.h"

namespace cvn::screenshot {

Status register_screenshot_commands(lib::CommandTable& table);
// The same with the region branch's options (tests shorten its wait).
Status register_screenshot_commands_with(lib::CommandTable& table, region_capture::RegionCaptureOptions options);

}  // namespace cvn::screenshot
