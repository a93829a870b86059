// Single instance: the hand-over message, the peer check and the private
// socket directory.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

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
