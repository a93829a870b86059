#include "app_shell/text_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "platform/json.h"

namespace cvn::app_shell {
namespace {

bool name_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// An open descriptor, closed once unless release()d.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now and reports whether the close succeeded.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;  // never retried: on Linux the descriptor is gone even on EINTR
    }

private:
    int fd_;
};

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool fsync_retrying(int fd) {
    while (::fsync(fd) != 0)
        if (errno != EINTR) return false;
    return true;
}

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
};

// Removes `name` from the folder only while it is still the file we wrote.
void remove_own_file(int dir, const std::string& name, const FileId& own) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (st.st_dev == own.dev && st.st_ino == own.ino) ::unlinkat(dir, name.c_str(), 0);
}

std::optional<FileId> identify(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// The content into a file nobody can see yet, then linked under its name:
// no reader ever meets a partial report, and a failure leaves nothing.
// Empty when the folder's file system has no unnamed files.
std::optional<Status> save_through_unnamed_file(int dir, const std::string& name, const std::string& content) {
    Fd file(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (!file) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
        return Status(fail(UNABLE_TO_CREATE));
    }
    if (!write_all(file.get(), content) || !fsync_retrying(file.get())) return Status(fail(UNABLE_TO_SAVE));
    const auto own = identify(file.get());
    if (!own) return Status(fail(UNABLE_TO_SAVE));

    // Linking through /proc needs no privilege; AT_EMPTY_PATH needs
    // CAP_DAC_READ_SEARCH and serves where /proc is not mounted.
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", file.get());
    int linked = ::linkat(AT_FDCWD, proc_path, dir, name.c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno == ENOENT) linked = ::linkat(file.get(), "", dir, name.c_str(), AT_EMPTY_PATH);
    if (linked != 0) return Status(fail(UNABLE_TO_CREATE));  // EEXIST included: nothing is replaced

    if (!file.close()) {
        remove_own_file(dir, name, *own);
        return Status(fail(UNABLE_TO_SAVE));
    }
    return Status{};
}

// Without unnamed files: the name is taken exclusively (never through a
// symbolic link), and on any failure our own file is removed again.
Status save_through_named_file(int dir, const std::string& name, const std::string& content) {
    Fd file(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) return fail(UNABLE_TO_CREATE);
    const auto own = identify(file.get());
    if (!own) {
        // Without its identity the file cannot be told apart safely; a name
        // we just created exclusively is still ours here.
        ::unlinkat(dir, name.c_str(), 0);
        return fail(UNABLE_TO_SAVE);
    }
    const bool written = write_all(file.get(), content) && fsync_retrying(file.get());
    const bool closed = file.close();
    if (!written || !closed) {
        remove_own_file(dir, name, *own);
        return fail(UNABLE_TO_SAVE);
    }
    return {};
}

// Makes the folder at `path` and every missing folder above it, each for the
// owner only, as browsers make a missing Downloads folder (a fresh account
// or a minimal desktop has none). Nothing is made below a part of the path
// that exists but is no folder, and nothing through a dangling link.
bool create_missing_folders(std::string path) {
    std::vector<std::string> missing;  // deepest first
    while (true) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) break;
        if (errno != ENOENT) return false;
        missing.push_back(path);
        const auto slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) break;
        path.resize(slash);
    }
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder)
        if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST) return false;
    return true;
}

int open_folder(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// The path as the page gets it: bytes that are no UTF-8 become U+FFFD.
std::string displayable(const std::string& path) {
    const std::string quoted = Json(path).dump(-1, ' ', false, Json::error_handler_t::replace);
    return Json::parse(quoted).get<std::string>();
}

}  // namespace

bool is_valid_download_name(std::string_view name) {
    if (name.empty() || name.size() > MAX_DOWNLOAD_NAME_BYTES) return false;
    for (char c : name)
        if (!name_character(c)) return false;
    return ends_with(name, ".md") || ends_with(name, ".txt");
}

Result<std::string> write_text_download(const Result<std::string>& folder, const std::string& filename,
                                        const std::string& content, const DownloadOptions& options) {
    if (content.size() > MAX_TEXT_DOWNLOAD_BYTES || !is_valid_download_name(filename)) return fail(INVALID_TEXT_EXPORT);
    if (!folder || folder.value().empty()) return fail(DOWNLOADS_UNAVAILABLE);

    // The folder is opened once and the file made relative to it, so the
    // name cannot land elsewhere if the path changes meanwhile.
    int opened = open_folder(folder.value());
    if (opened < 0 && errno == ENOENT && create_missing_folders(folder.value())) opened = open_folder(folder.value());
    Fd dir(opened);
    if (!dir) return fail(DOWNLOADS_UNAVAILABLE);

    const auto since_epoch = options.now().time_since_epoch();
    if (since_epoch.count() < 0) return fail(CLOCK_UNAVAILABLE);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    const std::string name = std::to_string(millis) + "-" + filename;

    std::optional<Status> saved;
    if (options.use_unnamed_file) saved = save_through_unnamed_file(dir.get(), name, content);
    if (!saved) saved = save_through_named_file(dir.get(), name, content);
    if (!*saved) return fail(saved->error());
    // The name's own durability; the content is already on disk.
    (void)::fsync(dir.get());

    std::string path = folder.value();
    if (path.back() != '/') path += '/';
    return displayable(path + name);
}

Result<std::string> save_text_download(platform::App& app, const std::string& filename, const std::string& content) {
    return write_text_download(app.paths().download_dir(), filename, content);
}

}  // namespace cvn::app_shell
