// The sound-server probe against real PulseAudio servers: the one of
// tests/support/with-pulse.sh, and servers this test starts itself (one that
// refuses our cookie, one that is stopped), plus sockets nobody serves.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "onboarding_permissions/pulse/pulse_sound_server.h"

namespace cvn::onboarding_permissions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A private PulseAudio server in its own folder, ended when it goes out of
// scope; run as `uid` when given (the test then runs as root).
class PulseServer {
public:
    explicit PulseServer(const std::string& protocol_options, std::optional<uid_t> uid = std::nullopt) {
        char pattern[] = "/tmp/cvn-pulse-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        fs::create_directories(dir_ / "home");
        fs::create_directories(dir_ / "run");
        if (uid) {
            for (const fs::path& p : {dir_, dir_ / "home", dir_ / "run"})
                if (::chown(p.c_str(), *uid, *uid) != 0) ADD_FAILURE() << "chown " << p;
            fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
        }
        socket_ = dir_ / "native";
        const std::string home = "HOME=" + (dir_ / "home").string();
        const std::string run = "XDG_RUNTIME_DIR=" + (dir_ / "run").string();
        const std::string module =
            "module-native-protocol-unix " + protocol_options + " socket=" + socket_.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(126);
            const int null_fd = ::open("/dev/null", O_WRONLY);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
            char* const env[] = {const_cast<char*>(home.c_str()), const_cast<char*>(run.c_str()),
                                 const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
            std::vector<std::string> args{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                          "--use-pid-file=no", "-L", module, "-L", "module-null-sink"};
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execve("/usr/bin/pulseaudio", argv.data(), env);
            ::_exit(127);
        }
    }
    ~PulseServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(dir_);
    }
    // Whether the server answers a client at all (letting it in or not).
    bool ready() const;
    std::string server() const { return "unix:" + socket_.string(); }
    fs::path cookie() const { return dir_ / "home" / ".config" / "pulse" / "cookie"; }
    fs::path dir() const { return dir_; }
    void stop() { ::kill(pid_, SIGSTOP); }

private:
    fs::path dir_;
    fs::path socket_;
    pid_t pid_ = -1;
};

// Points the probe (which reads the environment like every libpulse client)
// at a server for one scope.
class ClientEnvironment {
public:
    ClientEnvironment(const std::string& server, const std::string& cookie = "") {
        saved_server_ = get("PULSE_SERVER");
        saved_cookie_ = get("PULSE_COOKIE");
        ::setenv("PULSE_SERVER", server.c_str(), 1);
        if (!cookie.empty()) ::setenv("PULSE_COOKIE", cookie.c_str(), 1);
    }
    ~ClientEnvironment() {
        restore("PULSE_SERVER", saved_server_);
        restore("PULSE_COOKIE", saved_cookie_);
    }

private:
    static std::optional<std::string> get(const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    std::optional<std::string> saved_server_, saved_cookie_;
};

bool PulseServer::ready() const {
    ClientEnvironment env(server());
    for (int i = 0; i < 200; ++i) {
        if (pulse::probe_pulse_server(SOUND_SERVER_PROBE_LIMIT) != SoundServerAccess::Unreachable) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST(PulseProbe, TheTestServerLetsUsIn) {
    if (!std::getenv("CVN_PULSE_DIR")) GTEST_SKIP() << "needs tests/support/with-pulse.sh around it";
    EXPECT_EQ(pulse::probe_pulse_server(SOUND_SERVER_PROBE_LIMIT), SoundServerAccess::Connected);
}

TEST(PulseProbe, NoServerIsUnreachable) {
    char pattern[] = "/tmp/cvn-pulse-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    // A socket file that nobody listens on: the connection is refused.
    const fs::path dead = dir / "dead";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", dead.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    for (const fs::path& socket : {dir / "missing", dead}) {
        ClientEnvironment env("unix:" + socket.string());
        EXPECT_EQ(pulse::probe_pulse_server(SOUND_SERVER_PROBE_LIMIT), SoundServerAccess::Unreachable) << socket;
    }
    fs::remove_all(dir);
}

// A server lets a client of its own user in by the connection's
// credentials; anyone else needs its cookie. So the server runs as another
// user here, which takes root to arrange.
TEST(PulseProbe, AServerThatRefusesOurCookieRefusesAccess) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
    constexpr uid_t NOBODY = 65534;
    PulseServer server("auth-anonymous=0 auth-cookie-enabled=1", NOBODY);
    ASSERT_TRUE(server.ready());
    const fs::path wrong = server.dir() / "wrong-cookie";
    std::ofstream(wrong, std::ios::binary) << std::string(256, '\x5a');
    {
        ClientEnvironment env(server.server(), wrong.string());
        EXPECT_EQ(pulse::probe_pulse_server(SOUND_SERVER_PROBE_LIMIT), SoundServerAccess::Refused);
    }
    // The server's own cookie lets the same client in.
    ClientEnvironment env(server.server(), server.cookie().string());
    EXPECT_EQ(pulse::probe_pulse_server(SOUND_SERVER_PROBE_LIMIT), SoundServerAccess::Connected);
}

TEST(PulseProbe, AStoppedServerIsUnreachableWithinTheLimit) {
    PulseServer server("auth-anonymous=1");
    ASSERT_TRUE(server.ready());
    ClientEnvironment env(server.server());
    server.stop();
    const auto limit = 300ms;
    const auto start = Clock::now();
    EXPECT_EQ(pulse::probe_pulse_server(limit), SoundServerAccess::Unreachable);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + 2s) << "the limit did not hold";
}

}  // namespace
}  // namespace cvn::onboarding_permissions
