/*
 * Finds a sound settings program on a PATH list and starts it detached. open_sound_settings walks
 * the preference table, resolves each name with find_on_path, and hands the first hit to
 * spawn_detached. The default launcher reads PATH each time it is called. spawn_detached forks
 * twice through a new session and learns from a close-on-exec pipe whether execv succeeded. It
 * returns once the program is running, or with the errno that stopped it.
 */
#include "onboarding_permissions/settings_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace cvn::onboarding_permissions {
namespace {

// Listed in order of preference. Only the first program found is launched; if that launch fails,
// the next entry is not tried.
const std::array<SettingsProgram, 3> SOUND_SETTINGS_PROGRAMS{{
    {"gnome-control-center", {"sound"}},
    {"systemsettings", {"kcm_pulseaudio"}},
    {"pavucontrol", {}},
}};

// Requires a regular file as well as execute access, so a directory with its search bit set is
// never taken for a program.
bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// In the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(const char* executable, char* const* argv, int report_fd) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // This also drops the parent's handlers in the copied process. Signals that cannot be changed
    // make sigaction fail, and that return value is ignored.
    for (int s = 1; s < NSIG; ++s) (void)::sigaction(s, &dfl, nullptr);  // ignored signals are inherited otherwise
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Stdin becomes /dev/null so the program cannot read the caller's input; if the open fails,
    // the inherited stdin stays.
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) {
        (void)::dup2(null_fd, STDIN_FILENO);
        if (null_fd != STDIN_FILENO) (void)::close(null_fd);
    }
    // Descriptors of ours that lack close-on-exec stay ours.
    (void)::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    ::execv(executable, argv);
    // Reached only when execv fails. This errno goes through the pipe and becomes the parent's
    // launch error.
    const int error = errno;
    (void)!::write(report_fd, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

std::span<const SettingsProgram> sound_settings_programs() { return SOUND_SETTINGS_PROGRAMS; }

std::optional<std::string> find_on_path(std::string_view program, std::string_view path_list) {
    // Only a bare name is searched: an empty name, or one containing a slash, finds nothing.
    if (program.empty() || program.find('/') != std::string_view::npos) return std::nullopt;
    while (true) {
        // Each pass takes the text up to the next colon. For example, "/usr/bin::bin:/bin" tries
        // /usr/bin, skips the empty and the relative entries, then tries /bin.
        const auto colon = path_list.find(':');
        const std::string_view dir = path_list.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate(dir);
            // A separator is added only when missing, so "/usr/bin/" and "/usr/bin" give the same
            // candidate.
            if (candidate.back() != '/') candidate += '/';
            candidate += program;
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        path_list.remove_prefix(colon + 1);
    }
}

Status spawn_detached(const std::string& executable, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // execv takes char* and a null-terminated list; argv outlives both forks, so these pointers
    // stay valid in the children.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int report[2];
    // Close-on-exec means a successful exec closes the write end, and the parent's read then sees
    // end of file. A failed exec leaves it open for the errno.
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(std::string("cannot start a process: ") + std::strerror(errno));

    // No signal handler of ours may run in the child before it resets them.
    sigset_t all, previous;
    // Every signal is blocked across fork and restored in the parent right after; the grandchild
    // clears its own mask in exec_child.
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t child = ::fork();
    if (child == 0) {
        // A session of its own, and a grandchild that init adopts: nothing
        // to reap, and closing our terminal does not end it.
        (void)::setsid();
        // The middle child exits at once, so the parent's waitpid returns promptly and the
        // grandchild is left without a parent to reap it.
        const pid_t grandchild = ::fork();
        if (grandchild == 0) exec_child(executable.c_str(), args.data(), report[1]);
        if (grandchild < 0) {
            const int error = errno;
            (void)!::write(report[1], &error, sizeof error);
        }
        ::_exit(0);
    }
    // errno is saved before pthread_sigmask and close can change it. The parent then closes its
    // own write end; if it stayed open, the read below would never see end of file.
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        return fail(std::string("cannot start a process: ") + std::strerror(fork_error));
    }
    int status = 0;
    // Once the middle child is reaped, its copy of the write end is closed, and only the
    // grandchild's copy (if any) remains.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // End of file: the program runs (the pipe closed on exec).
    int error = 0;
    ssize_t n;
    // Blocks until the grandchild execs (n is 0) or writes an errno (n is sizeof error). A failed
    // second fork also writes its errno here.
    while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    // The message names argv[0] when one is given, otherwise the executable path.
    if (n == static_cast<ssize_t>(sizeof error))
        return fail("cannot start " + (argv.empty() ? executable : argv[0]) + ": " + std::strerror(error));
    return {};
}

Status open_sound_settings(std::string_view path_list) {
    for (const SettingsProgram& p : SOUND_SETTINGS_PROGRAMS) {
        const auto executable = find_on_path(p.program, path_list);
        // A program is skipped only when it is not found; the first one found decides the result.
        if (!executable) continue;
        std::vector<std::string> argv{std::string(p.program)};
        for (std::string_view a : p.arguments) argv.emplace_back(a);
        return spawn_detached(*executable, argv);
    }
    return fail(NO_SETTINGS_APPLICATION);
}

SettingsLauncher default_settings_launcher() {
    return [] {
        const char* path = std::getenv("PATH");
        // Without PATH, a fixed list of system directories is searched.
        return open_sound_settings(path ? path : "/usr/local/bin:/usr/bin:/bin");
    };
}

}  // namespace cvn::onboarding_permissions
