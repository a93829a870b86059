// Who is on the other end of a local (Unix domain) socket, and the private
// directory per-user sockets may live in. POSIX only; owns nothing.
#pragma once

#include <string>
#include <sys/types.h>

#include "platform/result.h"

namespace cvn::platform::unix_socket {

// The user id of the process connected to `fd` (SO_PEERCRED).
Result<uid_t> peer_uid(int fd);

// True when the peer on `fd` runs as the same user as this process.
bool peer_is_same_user(int fd);

// Where the per-user socket directory may be; tests point these elsewhere.
struct SocketRoots {
    std::string runtime_root = "/run/user";  // <root>/<uid>: the login's runtime directory
    std::string tmp_root = "/tmp";           // <root>/corvane-<uid>: made when missing
};

// The directory for per-user sockets, chosen from the user id alone (never
// from the environment): <runtime_root>/<uid> when it is a directory of this
// user that nobody else may enter; else <tmp_root>/corvane-<uid>, created
// 0700 when missing. An existing one that is not a real directory of this
// user with mode 0700 (a symbolic link, another owner, access for others) is
// refused as it is, and the error says why.
Result<std::string> private_socket_dir(const SocketRoots& roots = {});

}  // namespace cvn::platform::unix_socket
