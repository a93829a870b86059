// Single instance: the hand-over message, the peer check, the private socket
// directory and its refusals, and the launches meeting whatever their
// environment.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/linux/peer_credentials.h"
#include "platform/qt/single_instance.h"

using namespace cvn::platform;
using namespace cvn::platform::qt;

// Arguments with spaces, non-ASCII text or a newline must still encode to a single
// newline-terminated line and decode back unchanged.
TEST(SingleInstance, HandOverMessageRoundTripsAndRefusesBadInput) {
    const std::vector<std::string> args = {"/usr/bin/corvane-desktop", "--x", "带空格 的参数", "a\nb"};
    const std::string line = SingleInstance::encode(args, "/home/u/dir");
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "the message must be one line";
    std::vector<std::string> got;
    std::string cwd;
    // decode takes the line without its trailing newline.
    ASSERT_TRUE(SingleInstance::decode(line.substr(0, line.size() - 1), got, cwd));
    EXPECT_EQ(got, args);
    EXPECT_EQ(cwd, "/home/u/dir");
    // Refused: empty text, a non-object, a non-string argument, an object that lacks arguments or
    // cwd, and truncated JSON.
    for (const char* bad : {"", "[]", "{\"arguments\":[1],\"cwd\":\"/\"}", "{\"arguments\":[]}", "{\"cwd\":\"/\"}", "{"})
        EXPECT_FALSE(SingleInstance::decode(bad, got, cwd)) << bad;
}

TEST(SingleInstance, PeerOfTheSameUserIsAccepted) {
    int fds[2];
    // Both ends of a socketpair belong to this process, so the peer's user id is our own.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto uid = unix_socket::peer_uid(fds[0]);
    ASSERT_TRUE(uid.ok()) << uid.error();
    EXPECT_EQ(uid.value(), getuid());
    EXPECT_TRUE(unix_socket::peer_is_same_user(fds[1]));
    close(fds[0]);
    close(fds[1]);
    // An invalid descriptor counts as not the same user.
    EXPECT_FALSE(unix_socket::peer_is_same_user(-1));
}

namespace {

// Same as the bridge test's pump, but with an 8 second limit, since here a whole launch has to
// complete.
void pump_until(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 8000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// A scratch folder standing in for /run/user and /tmp.
struct Roots {
    std::string path;
    // The runtime root comes first and the tmp root second; the lookup tries the first before
    // falling back to the second.
    unix_socket::SocketRoots roots;
    Roots() {
        char tmpl[] = "/tmp/cvn-si-XXXXXX";
        // mkdtemp creates the folder and fills in the XXXXXX of tmpl in place.
        path = mkdtemp(tmpl);
        std::filesystem::create_directories(path + "/run");
        std::filesystem::create_directories(path + "/tmp");
        roots = {path + "/run", path + "/tmp"};
    }
    ~Roots() { std::filesystem::remove_all(path); }
    // The per-user folder under the runtime root, named by the numeric user id.
    std::string runtime() const { return path + "/run/" + std::to_string(getuid()); }
    // The per-user folder under the tmp root, used when the runtime folder is not usable.
    std::string fallback() const { return path + "/tmp/corvane-" + std::to_string(getuid()); }
};

// A name no other test run uses: abstract sockets are shared by the whole
// network namespace.
std::string unique_name(const char* what) { return std::string("com.example.") + what + "." + std::to_string(getpid()); }

// Starts `name` on a thread of its own (the primary answers from this thread's
// event loop) and returns what that launch became.
cvn::Result<SingleInstance::Role> second_launch(const std::string& name, const SingleInstancePlaces& places,
                                                const std::function<bool()>& primary_answered) {
    std::optional<cvn::Result<SingleInstance::Role>> role;
    std::atomic<bool> done{false};
    std::thread launch([&] {
        // No callbacks: this launch is expected only to hand over, never to receive.
        SingleInstance other(nullptr, nullptr, places);
        role.emplace(other.start(name, {"/bin/app", "--flag"}, "/work"));
        done = true;
    });
    // Pumping lets the primary on this thread accept the connection; it stops once the launch has
    // returned and the primary's callback has run, or after 8 seconds.
    pump_until([&] { return done.load() && primary_answered(); });
    launch.join();
    // join waits for the thread, which fills role before it ends, so role holds a value here.
    return std::move(*role);
}

}  // namespace

TEST(SingleInstance, SocketDirectoryFollowsTheUserIdAndRefusesWhatIsNotPrivate) {
    {
        Roots r;
        // An existing runtime folder with mode 0700 is taken as it is.
        ASSERT_EQ(mkdir(r.runtime().c_str(), 0700), 0);
        auto dir = unix_socket::private_socket_dir(r.roots);
        ASSERT_TRUE(dir.ok()) << dir.error();
        EXPECT_EQ(dir.value(), r.runtime());
        chmod(r.runtime().c_str(), 0750);  // others may enter: the fallback, made private
        dir = unix_socket::private_socket_dir(r.roots);
        ASSERT_TRUE(dir.ok()) << dir.error();
        EXPECT_EQ(dir.value(), r.fallback());
        struct stat st {};
        // lstat, not stat, so the entry at the fallback path is examined itself even if it is a
        // symbolic link.
        ASSERT_EQ(lstat(r.fallback().c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // What another local user may have left where the fallback goes.
    struct Case {
        const char* name;
        std::function<void(const std::string& fallback, const std::string& scratch)> arrange;
        std::string refusal;
        bool needs_root;
    };
    // Each arrange places something at the fallback path while the runtime folder does not exist,
    // so the lookup has to reach the fallback and refuse it.
    const Case cases[] = {
        {"a symbolic link to a private folder",
         [](const std::string& f, const std::string& scratch) {
             mkdir((scratch + "/elsewhere").c_str(), 0700);
             ASSERT_EQ(symlink((scratch + "/elsewhere").c_str(), f.c_str()), 0);
         },
         "is a symbolic link", false},
        {"another user's folder",
         [](const std::string& f, const std::string&) {
             ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
             // Changing the owner needs root, which is why this case is marked needs_root.
             ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
         },
         "belongs to another user", true},
        {"a folder open to others",
         [](const std::string& f, const std::string&) {
             ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
             ASSERT_EQ(chmod(f.c_str(), 0755), 0);
         },
         "is open to other users (mode 0755)", false},
        {"a file",
         [](const std::string& f, const std::string&) {
             FILE* file = std::fopen(f.c_str(), "w");
             ASSERT_NE(file, nullptr);
             std::fclose(file);
         },
         "is not a directory", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases that need root are skipped when the tests run as another user.
        if (c.needs_root && getuid() != 0) continue;
        Roots r;
        c.arrange(r.fallback(), r.path);
        struct stat before {};
        // The mode and owner are recorded before the lookup, so any chmod or chown made while
        // refusing shows up in the comparison after it.
        ASSERT_EQ(lstat(r.fallback().c_str(), &before), 0);
        auto dir = unix_socket::private_socket_dir(r.roots);
        ASSERT_FALSE(dir.ok());
        // The error is the fallback path, a space, then the reason.
        EXPECT_EQ(dir.error(), r.fallback() + " " + c.refusal);
        struct stat after {};
        ASSERT_EQ(lstat(r.fallback().c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode) << "a refused place was changed";
        EXPECT_EQ(after.st_uid, before.st_uid);

        // Refused without a fatal exit: the launch runs on and says why.
        SingleInstance alone(nullptr, nullptr, SingleInstancePlaces{false, r.roots});
        // Start still succeeds as the primary, with an empty address, and problem() carries the
        // refusal text.
        auto role = alone.start(unique_name("refused"), {}, "/");
        ASSERT_TRUE(role.ok()) << role.error();
        EXPECT_EQ(role.value(), SingleInstance::Role::Primary);
        EXPECT_TRUE(alone.address().isEmpty());
        EXPECT_NE(alone.problem().find(c.refusal), std::string::npos) << alone.problem();
    }
}

TEST(SingleInstance, SecondLaunchHandsOverWhateverItsEnvironment) {
    Roots r;
    const std::string name = unique_name("handover");
    // Later launches change or remove this variable, and the hand-over must still reach the
    // primary.
    setenv("XDG_RUNTIME_DIR", r.path.c_str(), 1);
    std::vector<std::string> got_args;
    std::string got_cwd;
    int calls = 0;
    SingleInstance primary(
        [&](const std::vector<std::string>& a, const std::string& cwd) {
            ++calls;
            got_args = a;
            got_cwd = cwd;
        },
        nullptr, SingleInstancePlaces{true, r.roots});
    auto role = primary.start(name, {"first"}, "/");
    ASSERT_TRUE(role.ok()) << role.error();
    EXPECT_EQ(role.value(), SingleInstance::Role::Primary);
    // The address is an abstract name, marked by the leading @, built from a prefix, the user id
    // and the name, so it depends on no folder.
    EXPECT_EQ(primary.address().toStdString(), "@corvane-" + std::to_string(getuid()) + "-" + name);
    EXPECT_EQ(primary.problem(), "");

    // Launched from another session (another runtime folder), then from one without any.
    for (const char* xdg : {"/tmp/some-other-session", static_cast<const char*>(nullptr)}) {
        if (xdg) setenv("XDG_RUNTIME_DIR", xdg, 1);
        else unsetenv("XDG_RUNTIME_DIR");
        const int before = calls;
        auto second = second_launch(name, SingleInstancePlaces{true, r.roots}, [&] { return calls == before + 1; });
        ASSERT_TRUE(second.ok()) << second.error();
        // HandedOver means the second launch delivered its arguments and folder to the primary's
        // callback, checked after the loop.
        EXPECT_EQ(second.value(), SingleInstance::Role::HandedOver);
        EXPECT_EQ(calls, before + 1);
    }
    EXPECT_EQ(got_args, (std::vector<std::string>{"/bin/app", "--flag"}));
    EXPECT_EQ(got_cwd, "/work");
    unsetenv("XDG_RUNTIME_DIR");

    // Released: the next launch becomes the primary itself.
    primary.release();
    // After release, a new instance with the same name finds no primary and becomes one itself.
    SingleInstance next(nullptr, nullptr, SingleInstancePlaces{true, r.roots});
    auto next_role = next.start(name, {}, "/");
    ASSERT_TRUE(next_role.ok()) << next_role.error();
    EXPECT_EQ(next_role.value(), SingleInstance::Role::Primary);
}

// Another user holds the abstract name first: the launches meet in the
// private folder instead, and a socket file left there by a process that is
// gone is replaced.
TEST(SingleInstance, ANameHeldByAnotherUserMovesToThePrivateFolder) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    Roots r;
    const std::string name = unique_name("squatted");
    // The same abstract name the primary would take, here bound first by a process of another
    // user.
    const std::string abstract = "corvane-" + std::to_string(getuid()) + "-" + name;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t squatter = fork();
    ASSERT_GE(squatter, 0);
    if (squatter == 0) {
        // Only system calls from here on: this is a fork of a threaded process.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // sun_path[0] stays zero from the value-initialisation, which makes this an abstract
        // address, and the length counts only the leading zero and the name, with no terminator.
        std::memcpy(addr.sun_path + 1, abstract.data(), abstract.size());
        const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 8) != 0) _exit(2);
        (void)!write(ready[1], "x", 1);
        // The child holds the name until the test kills it at the end.
        for (;;) pause();
    }
    char byte = 0;
    // Waiting for the byte ensures the name is held before the primary tries to take it.
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the other user's process did not start";
    close(ready[0]);
    close(ready[1]);

    // A socket file left behind by a process that is gone.
    ASSERT_EQ(mkdir(r.runtime().c_str(), 0700), 0);
    // The stale file is an ordinary file, not a socket, at the path the socket in the private
    // folder uses.
    const std::string stale = r.runtime() + "/" + name + ".sock";
    FILE* f = std::fopen(stale.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);

    int calls = 0;
    SingleInstance primary([&](const std::vector<std::string>&, const std::string&) { ++calls; }, nullptr,
                           SingleInstancePlaces{true, r.roots});
    auto role = primary.start(name, {}, "/");
    ASSERT_TRUE(role.ok()) << role.error();
    EXPECT_EQ(role.value(), SingleInstance::Role::Primary);
    // The primary ends up at the socket path in the runtime folder, having replaced the stale
    // file, and problem() stays empty because moving there is not a fault.
    EXPECT_EQ(primary.address().toStdString(), stale);
    EXPECT_EQ(primary.problem(), "");

    auto second = second_launch(name, SingleInstancePlaces{true, r.roots}, [&] { return calls == 1; });
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second.value(), SingleInstance::Role::HandedOver);
    EXPECT_EQ(calls, 1);

    // Kills the child that holds the name and reaps it, so no process or zombie is left behind.
    kill(squatter, SIGKILL);
    waitpid(squatter, nullptr, 0);
}
