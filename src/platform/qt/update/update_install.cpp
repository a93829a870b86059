/*
 * Checks that an update package is an ELF executable built for the same kind of machine as the
 * running one, then puts it in place of that executable. read_identity reads the ELF
 * identification and the type and machine fields through read_at, and check_package_matches
 * compares those of the package and the executable. install_package copies the package into a new
 * temporary file beside the executable, flushes it, checks the copy again with
 * check_package_matches, closes it, renames it over the executable and then flushes the folder. Fd
 * closes descriptors when it leaves scope. The package descriptor is only read with pread from
 * explicit offsets, so its file position is never used or moved.
 */
#include "platform/qt/update/update_install.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace cvn::platform::update {
namespace {

// Reads errno when it is called, so callers call it right after the call that failed.
std::string error_text() { return std::strerror(errno); }

// Closes its descriptor on destruction; code that closes the descriptor itself sets fd to -1
// first, so it is not closed twice.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The ELF identification and machine: the first 20 bytes of the header.
struct ElfIdentity {
    unsigned char ident[EI_NIDENT];
    std::uint16_t type;
    std::uint16_t machine;
};

// Loops because pread may return fewer bytes than asked. EINTR is retried, and end of file (0)
// before size bytes counts as failure. The explicit offset leaves the descriptor's position alone.
bool read_at(int fd, void* out, std::size_t size, off_t offset) {
    auto* p = static_cast<char*>(out);
    while (size > 0) {
        const ssize_t n = pread(fd, p, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

bool read_identity(int fd, ElfIdentity& out) {
    // EI_NIDENT (16) identification bytes plus two 16-bit fields give the 20 bytes read here.
    unsigned char header[EI_NIDENT + 4];
    if (!read_at(fd, header, sizeof header, 0)) return false;
    std::memcpy(out.ident, header, EI_NIDENT);
    // The magic is checked before EI_DATA is used to pick a byte order.
    if (std::memcmp(out.ident, ELFMAG, SELFMAG) != 0) return false;
    // Both 16-bit fields are in the file's own byte order.
    const bool little = out.ident[EI_DATA] == ELFDATA2LSB;
    // Any value other than ELFDATA2LSB is read as big-endian; for example, bytes 0x02 0x00 give 2
    // in little-endian order and 512 in big-endian order.
    const auto u16 = [&](int at) {
        return static_cast<std::uint16_t>(little ? header[at] | (header[at + 1] << 8)
                                                 : (header[at] << 8) | header[at + 1]);
    };
    out.type = u16(EI_NIDENT);
    out.machine = u16(EI_NIDENT + 2);
    return true;
}

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// "a/b" gives "b"; a path without a slash is returned whole.
std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A write of 0 bytes is treated as failure, so the loop cannot spin forever.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// The package header is read from offset 0 of its descriptor; the executable is opened by path.
// Class, byte order and machine are compared before the type, so a package for another machine
// gets that message even when its type is also wrong.
Status check_package_matches(int package_fd, const std::string& executable) {
    ElfIdentity package{}, running{};
    if (!read_identity(package_fd, package)) return fail("the update package is not an executable for this system");
    Fd self;
    self.fd = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC);
    if (self.fd < 0 || !read_identity(self.fd, running))
        return fail("cannot read the running executable " + executable + ": " + error_text());
    if (package.ident[EI_CLASS] != running.ident[EI_CLASS] || package.ident[EI_DATA] != running.ident[EI_DATA] ||
        package.machine != running.machine)
        return fail("the update package is built for another kind of computer");
    if (package.type != ET_EXEC && package.type != ET_DYN) return fail("the update package is not an executable");
    return {};
}

Status install_package(int package_fd, const std::string& executable) {
    // The executable must already exist: its permission bits are copied onto the new file.
    struct stat target {};
    if (::stat(executable.c_str(), &target) != 0)
        return fail("cannot install the update over " + executable + ": " + error_text());
    const std::string folder = folder_of(executable);
    // Same folder, so the rename below stays on one filesystem. For "/opt/app/cvn" this gives
    // "/opt/app/.cvn.update-XXXXXX".
    std::string temp_path = folder + "/." + name_of(executable) + ".update-XXXXXX";
    // mkostemp rewrites the X's in place, so it needs a writable, NUL-terminated buffer; the final
    // name is copied back after it succeeds.
    std::vector<char> temp_name(temp_path.begin(), temp_path.end());
    temp_name.push_back('\0');

    Fd temp;
    temp.fd = ::mkostemp(temp_name.data(), O_CLOEXEC);
    if (temp.fd < 0) return fail("cannot write the update into " + folder + ": " + error_text());
    temp_path = temp_name.data();
    // Only used once the temporary file exists: every later failure removes it and leaves the
    // executable untouched.
    const auto abandon = [&](const std::string& text) {
        ::unlink(temp_path.c_str());
        return fail(text);
    };

    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    if (::fchmod(temp.fd, target.st_mode & 07777) != 0)
        return abandon("cannot give the update the executable's permissions: " + error_text());
    std::vector<char> buffer(1 << 20);
    // Copies in 1 MiB chunks from explicit offsets; EINTR is retried and a read of 0 ends the
    // copy.
    for (off_t offset = 0;;) {
        const ssize_t n = pread(package_fd, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return abandon("cannot read the update package: " + error_text());
        if (n == 0) break;
        if (!write_all(temp.fd, buffer.data(), static_cast<std::size_t>(n)))
            return abandon("cannot write the update into " + folder + ": " + error_text());
        offset += n;
    }
    // The data must be on disk before the rename makes the executable's name point at it.
    if (::fsync(temp.fd) != 0) return abandon("cannot write the update into " + folder + ": " + error_text());
    // The header of what is now on disk, not only of what was downloaded.
    if (auto s = check_package_matches(temp.fd, executable); !s) return abandon(s.error());
    // close can report a delayed write error. fd is set to -1 so that Fd does not close it again.
    if (::close(temp.fd) != 0) {
        temp.fd = -1;
        return abandon("cannot write the update into " + folder + ": " + error_text());
    }
    temp.fd = -1;
    // If the rename fails, the temporary file is removed and the old executable stays.
    if (::rename(temp_path.c_str(), executable.c_str()) != 0)
        return abandon("cannot replace " + executable + ": " + error_text());

    // The rename lives in the folder's entry list: flush that too. The new
    // executable is in place either way, so a failure here is not reported.
    Fd dir;
    dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd >= 0) (void)::fsync(dir.fd);
    return {};
}

}  // namespace cvn::platform::update
