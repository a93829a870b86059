// Known folders of the user.
#pragma once

#include <string>

#include "platform/result.h"

namespace cvn::platform {

class Paths {
public:
    virtual ~Paths() = default;
    virtual Result<std::string> download_dir() = 0;
};

}  // namespace cvn::platform
