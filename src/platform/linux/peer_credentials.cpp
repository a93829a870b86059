#include "platform/linux/peer_credentials.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cvn::platform::unix_socket {

Result<uid_t> peer_uid(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return fail(std::string("unable to read the peer's credentials: ") + std::strerror(errno));
    return cred.uid;
}

bool peer_is_same_user(int fd) {
    auto uid = peer_uid(fd);
    return uid.ok() && uid.value() == getuid();
}

namespace {

bool is_private_dir(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

Result<std::string> private_socket_dir(const char* xdg_runtime_dir) {
    if (xdg_runtime_dir && *xdg_runtime_dir && xdg_runtime_dir[0] == '/' && is_private_dir(xdg_runtime_dir))
        return std::string(xdg_runtime_dir);

    const std::string dir = "/tmp/corvane-" + std::to_string(getuid());
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("unable to create " + dir + ": " + std::strerror(errno));
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) return fail("unable to inspect " + dir + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid())
        return fail(dir + " is not a directory of this user");
    if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0)
        return fail("unable to restrict " + dir + ": " + std::strerror(errno));
    return dir;
}

}  // namespace cvn::platform::unix_socket
