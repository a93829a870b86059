// The command-argument reader of Region (lib/args.h): a JSON object with the
// fields x, y, width and height, or a four-element array.
#pragma once

#include "lib/args.h"
#include "region_capture/region_selection.h"

namespace cvn::lib {

template <>
struct ArgReader<region_capture::Region> {
    static Result<region_capture::Region> read(const Json& value, const ArgContext& ctx, const std::string& pointer) {
        return read_rect<region_capture::Region>(value, ctx, pointer, "Region");
    }
};

}  // namespace cvn::lib
