// The command-argument reader of HitRect (lib/args.h): a JSON object with
// the fields x, y, width and height, or a four-element array.
#pragma once

#include "lib/args.h"
#include "mouse_interaction/mouse_interaction.h"

namespace cvn::lib {

template <>
struct ArgReader<mouse_interaction::HitRect> {
    static Result<mouse_interaction::HitRect> read(const Json& value, const ArgContext& ctx, const std::string& pointer) {
        return read_rect<mouse_interaction::HitRect>(value, ctx, pointer, "HitRect");
    }
};

}  // namespace cvn::lib
