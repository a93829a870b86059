// Installing an update package over an executable: on files in a fresh
// folder, with copies of system executables standing in for the running one
// and for the package.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/qt/update/update_install.h"

namespace fs = std::filesystem;
using namespace cvn::platform::update;
using cvn::Status;

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string rather
// than an error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The write leaves the descriptor's offset at the end of the data; it is not rewound before the
// descriptor is handed on.
int memfd_with(const std::string& bytes) {
    const int fd = memfd_create("package", 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Each test gets its own mkdtemp folder holding one executable copied from /bin/true with mode
// 0751, the mode the replacement test expects to survive. The destructor removes the folder and
// everything left in it.
struct Folder {
    fs::path dir;
    fs::path exe;
    std::string old_bytes;
    Folder() {
        char templ[] = "/tmp/cvn-install-XXXXXX";
        dir = mkdtemp(templ);
        exe = dir / "corvane-desktop";
        fs::copy_file("/bin/true", exe);
        fs::permissions(exe, fs::perms(0751));
        old_bytes = read_file(exe);
    }
    ~Folder() { fs::remove_all(dir); }
    // Both the bytes and the listing must match the starting state; any name besides the
    // executable in the listing is a file the install left behind.
    void expect_untouched() const {
        EXPECT_EQ(read_file(exe) == old_bytes, true) << "the executable changed";
        EXPECT_EQ(names_in(dir), std::set<std::string>{"corvane-desktop"}) << "a temporary file was left behind";
    }
};

// A package that is the same kind of executable, with other bytes.
std::string new_package() {
    // Starting from /bin/false gives an ELF executable of the same machine and class as the
    // /bin/true copy, and the appended text makes its bytes differ from the old ones.
    std::string bytes = read_file("/bin/false");
    bytes += "-- the new version --";
    return bytes;
}

}  // namespace

TEST(UpdateInstall, ReplacesTheExecutableKeepingItsMode) {
    Folder f;
    const std::string package = new_package();
    const int fd = memfd_with(package);
    // The check and the install read the same descriptor one after the other, and the
    // byte-for-byte comparison below shows the install still wrote the whole package after the
    // check.
    ASSERT_TRUE(check_package_matches(fd, f.exe.string()).ok());
    const Status s = install_package(fd, f.exe.string());
    close(fd);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_TRUE(read_file(f.exe) == package);
    EXPECT_EQ(fs::status(f.exe).permissions(), fs::perms(0751));
    // Only the executable's name remains, so no temporary file is left beside it after a
    // successful install.
    EXPECT_EQ(names_in(f.dir), std::set<std::string>{"corvane-desktop"});
}

// Builds three ELF variants by editing the header in place: e_machine is swapped between x86-64
// and AArch64 so it differs whichever the host is, EI_CLASS is swapped between 64 and 32 bit, and
// e_type becomes ET_REL, a relocatable object. The first three cases are not ELF at all: a script,
// an empty package and one cut off inside the magic bytes.
TEST(UpdateInstall, RefusesPackagesOfAnotherKind) {
    Folder f;
    std::string other_machine = new_package();
    auto* header = reinterpret_cast<Elf64_Ehdr*>(other_machine.data());
    header->e_machine = header->e_machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
    std::string other_class = new_package();
    other_class[EI_CLASS] = other_class[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
    std::string relocatable = new_package();
    reinterpret_cast<Elf64_Ehdr*>(relocatable.data())->e_type = ET_REL;
    const std::pair<std::string, const char*> cases[] = {
        {"#!/bin/sh\necho hi\n", "not an executable for this system"},
        {"", "not an executable for this system"},
        {"\x7f" "EL", "not an executable for this system"},
        {other_machine, "another kind of computer"},
        {other_class, "another kind of computer"},
        {relocatable, "is not an executable"},
    };
    // For each bad package, install_package must refuse with exactly the message the check gave,
    // and the folder must still hold only the old executable.
    for (const auto& [bytes, fault] : cases) {
        const int fd = memfd_with(bytes);
        const Status checked = check_package_matches(fd, f.exe.string());
        ASSERT_FALSE(checked.ok()) << fault;
        EXPECT_NE(checked.error().find(fault), std::string::npos) << checked.error();
        const Status installed = install_package(fd, f.exe.string());
        close(fd);
        ASSERT_FALSE(installed.ok()) << fault;
        EXPECT_EQ(installed.error(), checked.error());
        f.expect_untouched();
    }
}

TEST(UpdateInstall, UnwritableTargetsChangeNothing) {
    Folder f;
    const int fd = memfd_with(new_package());
    // The executable's folder is gone, or a path runs through a file.
    const Status missing = install_package(fd, (f.dir / "gone" / "corvane-desktop").string());
    // Both errors carry the system's strerror text, so the failing call's errno reaches the
    // message.
    EXPECT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
    const Status through_file = install_package(fd, (f.exe / "corvane-desktop").string());
    EXPECT_FALSE(through_file.ok());
    EXPECT_NE(through_file.error().find("Not a directory"), std::string::npos) << through_file.error();
    f.expect_untouched();

    // A write that fails half-way (the file size limit of a child process:
    // root ignores permission bits, not this).
    const pid_t child = fork();
    if (child == 0) {
        // SIGXFSZ is ignored so that writing past RLIMIT_FSIZE makes the write fail with EFBIG
        // instead of killing the child. The child reports through its exit code, 0 only for a
        // failure whose text says "File too large", and _exit leaves the forked copy without
        // running the test framework's teardown.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{16 * 1024, 16 * 1024};  // below the package size
        setrlimit(RLIMIT_FSIZE, &limit);
        const Status s = install_package(fd, f.exe.string());
        _exit(!s.ok() && s.error().find("File too large") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(fd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the install did not fail with EFBIG";
    // The parent checks after the child's failed write that the old executable is intact and no
    // partly written file remains.
    f.expect_untouched();
}
