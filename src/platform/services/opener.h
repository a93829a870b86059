// URL opener: hands a URL to the system's default handler.
#pragma once

#include <string>

#include "platform/result.h"

namespace cvn::platform {

class Opener {
public:
    virtual ~Opener() = default;
    virtual Status open_url(const std::string& url) = 0;
};

}  // namespace cvn::platform
