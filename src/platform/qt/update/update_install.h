// Installing a verified update package: the package is the executable
// itself, put in place of the running one so that the next start runs it.
//
// The new bytes go to a temporary file in the executable's folder (created
// exclusively, given the executable's permission bits), are flushed to disk,
// and replace the executable with one rename, after which the folder is
// flushed too: a crash at any point leaves either the old or the new
// executable, never a part of one. Any failure removes the temporary file and
// leaves the executable as it was. POSIX only; no Qt.
#pragma once

#include <string>

#include "platform/result.h"

namespace cvn::platform::update {

// The package (the bytes of `package_fd` from offset 0) must be an ELF file
// of the same class, byte order and machine as `executable`.
Status check_package_matches(int package_fd, const std::string& executable);

// Replaces `executable` with the bytes of `package_fd` (read from offset 0).
Status install_package(int package_fd, const std::string& executable);

}  // namespace cvn::platform::update
