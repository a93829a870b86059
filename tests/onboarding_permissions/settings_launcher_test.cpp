// The sound-settings launcher with fake programs on PATH: which one runs,
// with which arguments, detached, and what happens when none can.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "onboarding_permissions/settings_launcher.h"

namespace cvn::onboarding_permissions {
namespace {

namespace fs = std::filesystem;

// Reads the file as raw bytes; a file that is missing yields an empty string, so a failed launch
// shows up as a mismatch in launched() and not as an exception.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Each test gets its own scratch folder under /tmp, and TearDown removes it together with
// everything the fake programs wrote into it.
struct Launcher : ::testing::Test {
    fs::path root;
    void SetUp() override {
        char pattern[] = "/tmp/cvn-launcher-XXXXXX";
        // mkdtemp replaces the XXXXXX in the buffer in place and returns that buffer, so root is a
        // freshly created folder with a unique name.
        root = ::mkdtemp(pattern);
    }
    void TearDown() override { fs::remove_all(root); }

    // A program in `dir` that records its name, arguments, stdin and session.
    void fake_program(const std::string& dir, const std::string& name, bool executable = true) {
        fs::create_directories(root / dir);
        const fs::path path = root / dir / name;
        // The script writes its own name, then each argument on a line of its own, into
        // launched.tmp and renames the file to launched afterwards, so a reader polling for
        // launched never sees it half written.
        std::ofstream(path) << "#!/bin/sh\n"
                               "{ basename \"$0\"; for a in \"$@\"; do echo \"$a\"; done; } > \"" +
                                   (root / "launched.tmp").string() +
                                   "\"\n"
                                   "mv \"" + (root / "launched.tmp").string() + "\" \"" +
                                   (root / "launched").string() + "\"\n";
        // A file without execute permission stays on disk but must be passed over by the lookup,
        // which SkipsWhatItMustNotRun relies on.
        fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    }
    std::string launched() {
        const fs::path file = root / "launched";
        // Polls up to 500 times at 10 ms, about five seconds, because the program runs detached
        // and may write its record after the launcher has already returned.
        for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return read_file(file);
    }
    // Absolute path of a folder under root, the form every PATH entry takes in these tests.
    std::string dir(const std::string& name) const { return (root / name).string(); }
};

// The choice goes by program, not by PATH order: in the first case a program in b wins over the
// one in a, and each expected text is the program's name followed by one line per argument.
TEST_F(Launcher, StartsTheFirstProgramFoundWithItsArguments) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> programs;  // folder, name
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {{{"a", "pavucontrol"}, {"b", "systemsettings"}, {"b", "gnome-control-center"}}, "a:b",
         "gnome-control-center\nsound\n"},
        {{{"a", "pavucontrol"}, {"b", "systemsettings"}}, "a:b", "systemsettings\nkcm_pulseaudio\n"},
        {{{"a", "pavucontrol"}}, "a", "pavucontrol\n"},
    };
    for (const Case& c : cases) {
        // Every case starts from an empty root, so neither programs nor the launched record of the
        // previous case can leak into it.
        fs::remove_all(root);
        fs::create_directories(root);
        std::string path_list;
        for (const auto& [folder, name] : c.programs) fake_program(folder, name);
        // Builds the PATH string one letter at a time, so "a:b" becomes root/a followed by a colon
        // and root/b.
        for (char folder : c.path) path_list += folder == ':' ? std::string(":") : dir(std::string(1, folder));
        ASSERT_TRUE(open_sound_settings(path_list).ok()) << c.expected;
        EXPECT_EQ(launched(), c.expected);
    }
    // Nothing is left for this process to reap: the program is not our child.
    errno = 0;
    // With no children waitpid(-1, WNOHANG) fails with ECHILD; a child still waiting to be reaped
    // would make it return 0 or that child's pid instead.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// The launcher returns while the program still runs, and the program lives
// in a session of its own with nothing of ours on its input.
TEST_F(Launcher, TheProgramRunsDetached) {
    fs::create_directories(root / "bin");
    const fs::path program = root / "bin" / "pavucontrol";
    const std::string go = (root / "go").string();
    // Field 6 of /proc/$$/stat is the shell's session id and fd/0 links to its standard input; the
    // script then waits up to 200 times 50 ms for the go file before it writes done.
    std::ofstream(program) << "#!/bin/sh\n"
                              "echo \"$(cut -d' ' -f6 /proc/$$/stat) $(readlink /proc/$$/fd/0)\" > '" +
                                  (root / "facts").string() +
                                  "'\n"
                                  "i=0; while [ ! -e '" + go + "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                                  "touch '" + (root / "done").string() + "'\n";
    fs::permissions(program, fs::perms::owner_all);
    ASSERT_TRUE(open_sound_settings(dir("bin")).ok());
    // The script is still waiting for go at this point, so done can exist only if
    // open_sound_settings waited for the program to finish.
    EXPECT_FALSE(fs::exists(root / "done")) << "the launcher waited for the program";
    std::ofstream(go).put('\n');
    for (int i = 0; i < 500 && !fs::exists(root / "done"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // facts holds one line of the form "session stdin-target", read as a number and then a word.
    std::istringstream facts(read_file(root / "facts"));
    pid_t session = 0;
    std::string input;
    facts >> session >> input;
    // A session id that differs from the test process's own shows the program was started in a
    // session of its own.
    EXPECT_NE(session, ::getsid(0));
    EXPECT_EQ(input, "/dev/null");
}

TEST_F(Launcher, SkipsWhatItMustNotRun) {
    fake_program("plain", "gnome-control-center", /*executable=*/false);
    // A directory that carries a program's name must not count as that program.
    fs::create_directories(root / "dirs" / "systemsettings");
    fake_program("cwd", "pavucontrol");
    // Relative and empty entries would mean the current directory.
    const std::string path_list = dir("plain") + ":" + dir("dirs") + "::cwd:.";
    const auto cwd = fs::current_path();
    // From root, the relative entry "cwd" would reach the folder that holds pavucontrol, yet the
    // lookup must still fail.
    fs::current_path(root);
    EXPECT_FALSE(find_on_path("pavucontrol", path_list));
    // From root/cwd, both the empty entry and "." would point at the program too, and the launcher
    // must still find nothing.
    fs::current_path(root / "cwd");
    EXPECT_EQ(open_sound_settings(path_list).error(), "no sound settings application found");
    fs::current_path(cwd);
    // The non-executable file in plain is skipped even though its name matches.
    EXPECT_FALSE(find_on_path("gnome-control-center", path_list));
    // A name containing a slash must not climb out of the PATH folder to reach a program
    // elsewhere.
    EXPECT_FALSE(find_on_path("../cwd/pavucontrol", dir("plain")));
    // A trailing slash on an entry is accepted, and the result joins folder and name with a single
    // slash.
    EXPECT_EQ(find_on_path("pavucontrol", dir("plain") + ":" + dir("cwd") + "/"), dir("cwd") + "/pavucontrol");
    // An empty PATH string gives the same not-found error.
    EXPECT_EQ(open_sound_settings("").error(), "no sound settings application found");
}

TEST_F(Launcher, AProgramThatCannotBeExecutedIsAnError) {
    fs::create_directories(root / "bin");
    const fs::path broken = root / "bin" / "gnome-control-center";
    // The file is found and is executable, but the interpreter it names does not exist, so the
    // start fails with ENOENT, whose text ends the expected error.
    std::ofstream(broken) << "#!/nonexistent/interpreter\n";
    fs::permissions(broken, fs::perms::owner_all);
    EXPECT_EQ(open_sound_settings(dir("bin")).error(), "cannot start gnome-control-center: No such file or directory");
    errno = 0;
    // A start that failed must still leave no child behind for this process to reap.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace cvn::onboarding_permissions
