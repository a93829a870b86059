// Real temporary trees for the import tests: files of given sizes (sparse
// where large), folders, links, FIFOs and sockets; removed with the tree.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace cvn::document_import::testing {

class TempTree {
public:
    // mkdtemp fills in the XXXXXX in place, so the pattern string itself becomes the root; the
    // folder is made with owner-only rights.
    TempTree() {
        std::string pattern = (std::filesystem::temp_directory_path() / "cvn-import-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
    }
    // Errors are ignored so the destructor never throws. remove_all removes links themselves,
    // never their targets.
    ~TempTree() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& root() const { return root_; }
    // Only builds the path string; nothing is created on disk.
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }

    std::string folder(const std::string& relative) const {
        std::filesystem::create_directories(path(relative));
        return path(relative);
    }
    std::string file(const std::string& relative, const std::string& content) const {
        // Parent folders are created first, and an existing file is overwritten with the new
        // content.
        std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
        std::ofstream(path(relative), std::ios::binary) << content;
        return path(relative);
    }
    // A sparse file of `size` bytes whose last byte is 'Z'.
    std::string sized(const std::string& relative, std::uint64_t size) const {
        const std::string p = file(relative, "");
        resize(p, size);
        return p;
    }
    // truncate grows the file with a hole, so a large size takes almost no disk space; the last
    // byte is then written as 'Z'. A size of 0 has no last byte, so nothing is written.
    static void resize(const std::string& p, std::uint64_t size) {
        if (::truncate(p.c_str(), static_cast<off_t>(size)) != 0) throw std::runtime_error("truncate failed");
        if (size == 0) return;
        const int fd = ::open(p.c_str(), O_WRONLY);
        const char z = 'Z';
        if (fd < 0 || ::pwrite(fd, &z, 1, static_cast<off_t>(size - 1)) != 1) throw std::runtime_error("pwrite failed");
        ::close(fd);
    }
    std::string link(const std::string& relative, const std::string& target) const {
        std::filesystem::create_symlink(target, path(relative));
        return path(relative);
    }
    std::string fifo(const std::string& relative) const {
        if (::mkfifo(path(relative).c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        return path(relative);
    }
    // A bound Unix socket (closed again: the socket file stays).
    std::string socket(const std::string& relative) const {
        const std::string p = path(relative);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path must also hold the terminating zero, which the zero-initialised address
        // supplies, so a path that fills sun_path is refused.
        if (p.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
        p.copy(address.sun_path, p.size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("bind failed");
        ::close(fd);
        return p;
    }

private:
    std::string root_;
};

}  // namespace cvn::document_import::testing
