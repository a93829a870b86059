// Who is on the other end of a local (Unix domain) socket, and the private
// directory the single-instance socket lives in. POSIX only; owns nothing.
#pragma once

#include <string>
#include <sys/types.h>

#include "platform/result.h"

namespace cvn::platform::unix_socket {

// The user id of the process connected to `fd` (SO_PEERCRED).
Result<uid_t> peer_uid(int fd);

// True when the peer on `fd` runs as the same user as this process.
bool peer_is_same_user(int fd);

// The directory for per-user sockets: $XDG_RUNTIME_DIR when it is set and is
// a directory owned by this user with no access for others; otherwise
// /tmp/corvane-<uid>, created 0700 (an existing one must be ours, a real
// directory and not a symlink; its mode is tightened to 0700).
Result<std::string> private_socket_dir(const char* xdg_runtime_dir);

}  // namespace cvn::platform::unix_socket
