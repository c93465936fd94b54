// simboard: serves a simulated board on a pseudo-terminal.
//
// Prints the terminal's path on stdout (one line) and serves until SIGTERM,
// SIGINT or SIGHUP, or until stdin is closed when stdin is a pipe, socket or
// terminal (so a parent that dies takes the board with it; with stdin from
// /dev/null only the signals end it).
//
// Started as a background job of an interactive shell (`simboard &`), stdin
// is the shell's terminal, which only the foreground job may read: a read
// from the background would stop the whole board (SIGTTIN) at the next
// keystroke. The terminal is therefore read only while simboard is its
// foreground process group (a job brought back with `fg` watches it again);
// SIGTTIN and SIGTTOU are ignored, so that a race with a job change only
// fails the read (EIO) and the path is printed even with `stty tostop`.
// Closing the terminal ends a background job through the shell's SIGHUP.
//
// The board holds the demo contents (demo_board.h): a master-module image at
// 0, the register models of every module it lists, and a scratch window at
// 0x00100000 (word i = 0xC0DE0000 + i).

#include "demo_board.h"
#include "pty_board.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

namespace {

const char* const kHelp =
    "Usage: simboard [--help]\n"
    "Serves a simulated QEL time-to-digital converter board on a pseudo-terminal\n"
    "and prints the terminal's path on standard output.\n"
    "\n"
    "Programs open the board as a serial board whose name is that path (libQel:\n"
    "{\"class\": \"Serial\", \"name\": <path>}). The board holds a master-module\n"
    "image and the register models of its modules, so the examples and the\n"
    "Python module can be tried without hardware.\n"
    "\n"
    "simboard serves until it receives SIGTERM or SIGINT, or until its standard\n"
    "input is closed when that is a pipe, a socket or a terminal; started with\n"
    "standard input from /dev/null, only the signals end it.\n"
    "\n"
    "Options:\n"
    "  --help    print this help and exit\n";

bool watch_stdin()
{
    struct stat st{};
    if (::fstat(STDIN_FILENO, &st) != 0)
        return false;
    return ::isatty(STDIN_FILENO) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

// Whether stdin may be read now: a terminal only by its foreground job.
bool may_read_stdin(bool terminal)
{
    return !terminal || ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
}

// How often a background job looks whether it came to the foreground.
constexpr int BACKGROUND_RECHECK_MS = 200;

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        // Also the source of the manual page (help2man, packaging/).
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (argc > 1) {
        std::fprintf(stderr, "usage: %s [--help]\n  Serves a simulated board on a pseudo-terminal and prints its path.\n",
                     argv[0]);
        return 2;
    }
    // Block the signals before any thread starts, so only signalfd sees them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        std::perror("simboard: pthread_sigmask");
        return 1;
    }
    const int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (sfd < 0) {
        std::perror("simboard: signalfd");
        return 1;
    }
    // A closed reader of stdout must not kill us through SIGPIPE, nor terminal
    // job control stop us (see above).
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGTTIN, SIG_IGN);
    ::signal(SIGTTOU, SIG_IGN);

    try {
        simboard::PtyBoard pty;
        const auto models = simboard::load_demo(pty.board());
        std::printf("%s\n", pty.path().c_str());
        std::fflush(stdout);

        const bool use_stdin = watch_stdin();
        const bool terminal = use_stdin && ::isatty(STDIN_FILENO);
        for (;;) {
            const bool read_stdin = use_stdin && may_read_stdin(terminal);
            const int timeout = use_stdin && !read_stdin ? BACKGROUND_RECHECK_MS : -1;
            pollfd fds[2] = {{sfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
            const int r = ::poll(fds, read_stdin ? 2 : 1, timeout);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                std::perror("simboard: poll");
                break;
            }
            if (fds[0].revents)
                break;  // SIGTERM, SIGINT or SIGHUP
            if (read_stdin && fds[1].revents) {
                char buf[256];
                const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
                if (n < 0 && (errno == EINTR || errno == EAGAIN || (terminal && errno == EIO)))
                    continue;  // sent to the background meanwhile: look again
                if (n <= 0)
                    break;  // stdin closed
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "simboard: %s\n", e.what());
        ::close(sfd);
        return 1;
    }
    ::close(sfd);
    return 0;
}
