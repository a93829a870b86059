// Single instance: the hand-over message, the peer check and the private
// socket directory.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalServer>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/linux/peer_credentials.h"
#include "platform/qt/single_instance.h"

using namespace cvn::platform;
using namespace cvn::platform::qt;

TEST(SingleInstance, HandOverMessageRoundTripsAndRefusesBadInput) {
    const std::vector<std::string> args = {"/usr/bin/corvane-desktop", "--x", "带空格 的参数", "a\nb"};
    const std::string line = SingleInstance::encode(args, "/home/u/dir");
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "the message must be one line";
    std::vector<std::string> got;
    std::string cwd;
    ASSERT_TRUE(SingleInstance::decode(line.substr(0, line.size() - 1), got, cwd));
    EXPECT_EQ(got, args);
    EXPECT_EQ(cwd, "/home/u/dir");
    for (const char* bad : {"", "[]", "{\"arguments\":[1],\"cwd\":\"/\"}", "{\"arguments\":[]}", "{\"cwd\":\"/\"}", "{"})
        EXPECT_FALSE(SingleInstance::decode(bad, got, cwd)) << bad;
}

TEST(SingleInstance, PeerOfTheSameUserIsAccepted) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto uid = unix_socket::peer_uid(fds[0]);
    ASSERT_TRUE(uid.ok()) << uid.error();
    EXPECT_EQ(uid.value(), getuid());
    EXPECT_TRUE(unix_socket::peer_is_same_user(fds[1]));
    close(fds[0]);
    close(fds[1]);
    EXPECT_FALSE(unix_socket::peer_is_same_user(-1));
}

TEST(SingleInstance, SocketDirectoryIsPrivate) {
    char tmpl[] = "/tmp/cvn-rt-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string good = tmpl;
    chmod(good.c_str(), 0700);
    auto chosen = unix_socket::private_socket_dir(good.c_str());
    ASSERT_TRUE(chosen.ok());
    EXPECT_EQ(chosen.value(), good);

    const std::string fallback = "/tmp/corvane-" + std::to_string(getuid());
    chmod(good.c_str(), 0755);  // readable by others: not private, not used
    for (const char* xdg : {good.c_str(), "", "relative/dir", static_cast<const char*>(nullptr)}) {
        auto dir = unix_socket::private_socket_dir(xdg);
        ASSERT_TRUE(dir.ok()) << dir.error();
        EXPECT_EQ(dir.value(), fallback);
        struct stat st {};
        ASSERT_EQ(lstat(fallback.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    rmdir(good.c_str());
}

namespace {

void pump_until(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 8000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// A private runtime directory for the test's sockets.
struct RuntimeDir {
    std::string path;
    std::string old;
    bool had_old = false;
    RuntimeDir() {
        char tmpl[] = "/tmp/cvn-si-XXXXXX";
        path = mkdtemp(tmpl);
        chmod(path.c_str(), 0700);
        if (const char* v = std::getenv("XDG_RUNTIME_DIR")) {
            had_old = true;
            old = v;
        }
        setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    }
    ~RuntimeDir() {
        if (had_old)
            setenv("XDG_RUNTIME_DIR", old.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        std::filesystem::remove_all(path);
    }
};

}  // namespace

TEST(SingleInstance, SecondLaunchHandsOverAndAStaleSocketIsReplaced) {
    RuntimeDir dir;
    // A socket file left behind by a process that is gone.
    {
        QLocalServer stale;
        ASSERT_TRUE(stale.listen(QString::fromStdString(dir.path + "/com.example.test.sock")));
        // Closing a listening QLocalServer removes its file: leave one behind
        // the way a killed process does, by making a plain file there.
        stale.close();
        FILE* f = std::fopen((dir.path + "/com.example.test.sock").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    std::vector<std::string> got_args;
    std::string got_cwd;
    int calls = 0;
    SingleInstance primary([&](const std::vector<std::string>& a, const std::string& cwd) {
        ++calls;
        got_args = a;
        got_cwd = cwd;
    });
    auto role = primary.start("com.example.test", {"first"}, "/");
    ASSERT_TRUE(role.ok()) << role.error();
    EXPECT_EQ(role.value(), SingleInstance::Role::Primary);

    // The second launch blocks on its socket; the primary answers from this
    // thread's event loop.
    std::optional<cvn::Result<SingleInstance::Role>> second_role;
    std::atomic<bool> second_done{false};
    std::thread second([&]() {
        SingleInstance other(nullptr);
        second_role.emplace(other.start("com.example.test", {"/bin/app", "--flag"}, "/work"));
        second_done = true;
    });
    pump_until([&] { return calls == 1 && second_done.load(); });
    second.join();
    ASSERT_TRUE(second_role.has_value());
    ASSERT_TRUE(second_role->ok()) << second_role->error();
    EXPECT_EQ(second_role->value(), SingleInstance::Role::HandedOver);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got_args, (std::vector<std::string>{"/bin/app", "--flag"}));
    EXPECT_EQ(got_cwd, "/work");

    // Released: the next launch becomes the primary itself.
    primary.release();
    SingleInstance next(nullptr);
    auto next_role = next.start("com.example.test", {}, "/");
    ASSERT_TRUE(next_role.ok()) << next_role.error();
    EXPECT_EQ(next_role.value(), SingleInstance::Role::Primary);
}
