// platform/files.h on POSIX. A folder is a directory stream whose descriptor
// also serves openat(); items are classified with fstatat(AT_SYMLINK_NOFOLLOW)
// unless readdir already told their type. A file is opened only after a stat
// showed a regular file, with O_NONBLOCK (a FIFO swapped in meanwhile cannot
// block the open) and O_NOCTTY, and fstat must then show the same regular
// file (device and inode). POSIX has no share modes: holding a file open never
// stops others from changing, renaming or deleting it.
#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cvn::platform {
namespace {

constexpr int FILE_FLAGS = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::string system_error(const std::string& what, int code) { return what + ": " + std::strerror(code); }

class PosixFile : public ReadOnlyFile {
public:
    PosixFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ~PosixFile() override { ::close(fd_); }
    PosixFile(const PosixFile&) = delete;
    PosixFile& operator=(const PosixFile&) = delete;

    std::uint64_t size() const override { return size_; }

    Result<Bytes> read_from_start(std::size_t limit) override {
        // Sized by the size at opening plus one byte, which shows a file that
        // grew since; grown further only when it did.
        constexpr std::size_t MIN_GROWTH = 64 * 1024;
        Bytes bytes(static_cast<std::size_t>(std::min<std::uint64_t>(size_ + 1, limit)));
        std::size_t total = 0;
        while (total < limit) {
            if (total == bytes.size()) bytes.resize(std::min(limit, std::max(bytes.size() * 2, MIN_GROWTH)));
            const ssize_t got = ::pread(fd_, bytes.data() + total, bytes.size() - total, static_cast<off_t>(total));
            if (got < 0) {
                if (errno == EINTR) continue;
                return fail(system_error("cannot read the file", errno));
            }
            if (got == 0) break;
            total += static_cast<std::size_t>(got);
        }
        bytes.resize(total);
        return bytes;
    }

private:
    int fd_;
    std::uint64_t size_;
};

// `before` is what a stat showed at the name; `fd` was opened from it.
OpenedFile adopt(int fd, const struct stat& before) {
    OpenedFile out;
    struct stat now {};
    if (::fstat(fd, &now) != 0) {
        out.error = system_error("cannot read the file's metadata", errno);
        ::close(fd);
        return out;
    }
    if (!S_ISREG(now.st_mode)) {
        ::close(fd);
        out.status = OpenedFile::Status::NotRegular;
        return out;
    }
    if (now.st_dev != before.st_dev || now.st_ino != before.st_ino) {
        ::close(fd);
        out.error = "the file was replaced while it was opened";
        return out;
    }
    out.status = OpenedFile::Status::Opened;
    out.file = std::make_unique<PosixFile>(fd, static_cast<std::uint64_t>(now.st_size));
    return out;
}

OpenedFile failed(const char* what, int code) {
    OpenedFile out;
    out.error = system_error(what, code);
    return out;
}

OpenedFile not_regular() {
    OpenedFile out;
    out.status = OpenedFile::Status::NotRegular;
    return out;
}

int open_retrying(int dir, const char* name, int flags) {
    for (;;) {
        const int fd = dir == AT_FDCWD ? ::open(name, flags) : ::openat(dir, name, flags);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

class PosixFolder : public Folder {
public:
    explicit PosixFolder(DIR* dir) : dir_(dir) {}
    ~PosixFolder() override { ::closedir(dir_); }
    PosixFolder(const PosixFolder&) = delete;
    PosixFolder& operator=(const PosixFolder&) = delete;

    Result<std::optional<FolderEntry>> next_entry() override {
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir_);
            if (!entry) {
                if (errno != 0) return fail(system_error("cannot list the folder", errno));
                return std::optional<FolderEntry>{};
            }
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            FolderEntry out{name, EntryKind::Other};
            switch (entry->d_type) {
            case DT_REG: out.kind = EntryKind::RegularFile; break;
            case DT_DIR: out.kind = EntryKind::Folder; break;
            case DT_LNK: out.kind = EntryKind::Link; break;
            case DT_UNKNOWN: {
                struct stat st {};
                if (::fstatat(::dirfd(dir_), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                    return fail(system_error("cannot read a folder item", errno));
                out.kind = kind_of(st.st_mode);
                break;
            }
            default: break;  // FIFO, socket, character or block device
            }
            return std::optional<FolderEntry>(std::move(out));
        }
    }

    Result<std::unique_ptr<Folder>> open_folder(const std::string& name) override {
        const int fd = open_retrying(::dirfd(dir_), name.c_str(), FOLDER_FLAGS | O_NOFOLLOW);
        if (fd < 0) return fail(system_error("cannot open the folder", errno));
        return wrap_folder(fd);
    }

    OpenedFile open_file(const std::string& name) override {
        struct stat before {};
        if (::fstatat(::dirfd(dir_), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
            return failed("cannot read the file's metadata", errno);
        if (!S_ISREG(before.st_mode)) return not_regular();
        const int fd = open_retrying(::dirfd(dir_), name.c_str(), FILE_FLAGS | O_NOFOLLOW);
        // ELOOP: the name became a link after the stat.
        if (fd < 0) return errno == ELOOP ? not_regular() : failed("cannot open the file", errno);
        return adopt(fd, before);
    }

    static EntryKind kind_of(mode_t mode) {
        if (S_ISREG(mode)) return EntryKind::RegularFile;
        if (S_ISDIR(mode)) return EntryKind::Folder;
        if (S_ISLNK(mode)) return EntryKind::Link;
        return EntryKind::Other;
    }

    static Result<std::unique_ptr<Folder>> wrap_folder(int fd) {
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            const int code = errno;
            ::close(fd);
            return fail(system_error("cannot list the folder", code));
        }
        return std::unique_ptr<Folder>(std::make_unique<PosixFolder>(dir));
    }

private:
    DIR* dir_;
};

}  // namespace

Result<std::unique_ptr<Folder>> open_folder(const std::string& path) {
    const int fd = open_retrying(AT_FDCWD, path.c_str(), FOLDER_FLAGS);
    if (fd < 0) return fail(system_error("cannot open the folder", errno));
    return PosixFolder::wrap_folder(fd);
}

OpenedFile open_file(const std::string& path) {
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) return failed("cannot read the file's metadata", errno);
    if (!S_ISREG(before.st_mode)) return not_regular();
    const int fd = open_retrying(AT_FDCWD, path.c_str(), FILE_FLAGS);
    if (fd < 0) return failed("cannot open the file", errno);
    return adopt(fd, before);
}

}  // namespace cvn::platform
