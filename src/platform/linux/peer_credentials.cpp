/*
 * Tells whether the process at the other end of a Unix socket runs as this user, and picks a
 * private folder for the sockets: the per-user folder under the runtime root when it passes the
 * checks, otherwise a corvane-<uid> folder under the temporary root that must pass them too.
 */
#include "platform/linux/peer_credentials.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cvn::platform::unix_socket {

// SO_PEERCRED gives the credentials the peer had when the connection was made.
Result<uid_t> peer_uid(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return fail(std::string("unable to read the peer's credentials: ") + std::strerror(errno));
    return cred.uid;
}

bool peer_is_same_user(int fd) {
    auto uid = peer_uid(fd);
    // A failed read counts as another user.
    return uid.ok() && uid.value() == getuid();
}

namespace {

// Why `path` (which exists) may not hold our sockets; empty when it may.
std::string refusal(const std::string& path, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return path + " is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return path + " is not a directory";
    if (st.st_uid != getuid()) return path + " belongs to another user";
    // 077 covers every group and other bit: mode 0750 is refused, 0700 passes.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return path + " is open to other users (mode " + mode + ")";
    }
    return {};
}

}  // namespace

Result<std::string> private_socket_dir(const SocketRoots& roots) {
    const std::string uid = std::to_string(getuid());
    struct stat st {};
    const std::string runtime = roots.runtime_root + "/" + uid;
    // lstat does not follow links, so a link here is refused and the temporary root is tried.
    if (lstat(runtime.c_str(), &st) == 0 && refusal(runtime, st).empty()) return runtime;

    const std::string dir = roots.tmp_root + "/corvane-" + uid;
    // EEXIST falls through to the checks, so an existing folder is used only if it passes them.
    if (mkdir(dir.c_str(), 0700) == 0) {
        (void)chmod(dir.c_str(), 0700);  // ours, just made: whatever the umask took away
    } else if (errno != EEXIST) {
        return fail("unable to create " + dir + ": " + std::strerror(errno));
    }
    if (lstat(dir.c_str(), &st) != 0) return fail("unable to inspect " + dir + ": " + std::strerror(errno));
    if (auto why = refusal(dir, st); !why.empty()) return fail(why);
    return dir;
}

}  // namespace cvn::platform::unix_socket
