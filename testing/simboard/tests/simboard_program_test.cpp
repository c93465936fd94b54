// The standalone program: prints its pty path, serves the demo contents
// there, ends on SIGTERM or when its stdin pipe closes, and keeps serving as
// a background job of an interactive shell.

#include "board_codec.h"
#include "board.h"
#include "demo_board.h"
#include "test_paths.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace simboard_program_test {

using namespace simboard;

namespace {

struct Program {
    pid_t pid = -1;
    int in = -1;   // its stdin (write end)
    int out = -1;  // its stdout (read end)

    Program()
    {
        int i[2], o[2];
        if (::pipe2(i, O_CLOEXEC) != 0 || ::pipe2(o, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, i[0], 0);
        posix_spawn_file_actions_adddup2(&fa, o[1], 1);
        const std::string program = qel_test::besideExecutable(SIMBOARD_PROGRAM);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(i[0]);
        ::close(o[1]);
        in = i[1];
        out = o[0];
    }
    ~Program()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (in >= 0)
            ::close(in);
        if (out >= 0)
            ::close(out);
    }

    std::string line()
    {
        std::string s;
        char c;
        pollfd p{out, POLLIN, 0};
        const int ms = static_cast<int>(std::chrono::milliseconds(qel_test::answerTimeout).count());
        while (::poll(&p, 1, ms) > 0 && ::read(out, &c, 1) == 1 && c != '\n')
            s += c;
        return s;
    }

    // Exit status, or -1 when it does not end within the answer time-out.
    int wait_exit()
    {
        const auto end = std::chrono::steady_clock::now() + qel_test::answerTimeout;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ::usleep(10000);
        }
        return -1;
    }
};

// One read request over the pty; returns the decoded answer.
DecodeResult read_words(const std::string& path, uint32_t address, uint32_t count)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return {FrameError::malformed, {}};
    const auto req = encode_packet(uint8_t{0}, {1, address, count_word(count)});
    EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::vector<DecodeResult> got;
    FrameSplitter s;
    pollfd p{fd, POLLIN, 0};
    while (got.empty() && ::poll(&p, 1, 10000) > 0) {
        uint8_t buf[4096];
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0)
            break;
        s.push(std::span<const uint8_t>(buf, static_cast<std::size_t>(r)),
               [&](std::span<const uint8_t> f) { got.push_back(decode_packet(f)); });
    }
    ::close(fd);
    return got.empty() ? DecodeResult{FrameError::malformed, {}} : got.front();
}

// An interactive shell with job control on a pseudo-terminal of its own, as
// a user's terminal window runs it.
struct InteractiveShell {
    pid_t pid = -1;
    int master = -1;
    std::string output;  // everything the terminal showed so far

    InteractiveShell()
    {
        // Prepared before the fork: the child only execs.
        const char* argv[] = {"bash", "--norc", "--noprofile", "-i", nullptr};
        const char* envp[] = {"PS1=$ ", "TERM=dumb", "HISTFILE=/dev/null", "INPUTRC=/dev/null",
                              "PATH=/usr/bin:/bin", nullptr};
        pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            ::execve("/bin/bash", const_cast<char**>(argv), const_cast<char**>(envp));
            ::_exit(127);
        }
    }
    ~InteractiveShell()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (master >= 0)
            ::close(master);
    }

    void type(const std::string& keys)
    {
        ASSERT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    struct Match {
        std::size_t end = 0;              // in `output`, just past the match
        std::vector<std::string> groups;  // the whole match, then its groups
    };

    // Reads the terminal until `re` matches what it showed from `from` on;
    // nothing after the answer time-out.
    std::optional<Match> wait_for(const std::regex& re, std::size_t from = 0)
    {
        const auto end = std::chrono::steady_clock::now() + qel_test::answerTimeout;
        for (;;) {
            const std::string seen = output.substr(std::min(from, output.size()));
            if (std::smatch m; std::regex_search(seen, m, re)) {
                Match r{from + static_cast<std::size_t>(m.position(0) + m.length(0)), {}};
                for (const auto& g : m)
                    r.groups.push_back(g.str());
                return r;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{master, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0)
                return std::nullopt;
            output.append(buf, static_cast<std::size_t>(n));
        }
    }
};

}  // namespace

TEST(SimboardProgram, ServesTheDemoAndEndsWhenStdinCloses)
{
    Program p;
    ASSERT_GT(p.pid, 0);
    const std::string path = p.line();
    ASSERT_EQ(path.rfind("/dev/", 0), 0u) << path;
    auto r = read_words(path, DEMO_SCRATCH_ADDRESS, 2);
    ASSERT_EQ(r.error, FrameError::none);
    EXPECT_EQ(r.packet.payload, (std::vector<uint32_t>{1, DEMO_SCRATCH_ADDRESS, count_word(2), 0xC0DE0000u,
                                                        0xC0DE0001u, STATUS_OK}));
    auto m = read_words(path, 0, 1);
    ASSERT_EQ(m.error, FrameError::none);
    EXPECT_EQ(m.packet.payload[3], 0x51524F54u);
    ::close(p.in);
    p.in = -1;
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST(SimboardProgram, EndsOnSigterm)
{
    Program p;
    ASSERT_GT(p.pid, 0);
    ASSERT_FALSE(p.line().empty());
    ::kill(p.pid, SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0);
}

// `simboard &` in an interactive shell, keys typed at the shell, then a
// client: the board answers (a background job that read the terminal would
// be stopped by SIGTTIN at the first key), and the shell's job list has it
// running. `kill %1` ends it.
TEST(SimboardProgram, KeepsServingAsABackgroundJobOfAnInteractiveShell)
{
    if (::access("/bin/bash", X_OK) != 0)
        GTEST_SKIP() << "no /bin/bash";
    InteractiveShell sh;
    ASSERT_GT(sh.pid, 0);
    ASSERT_TRUE(sh.wait_for(std::regex(R"(\$ $)"))) << sh.output;

    const std::string program = qel_test::besideExecutable(SIMBOARD_PROGRAM);
    const std::size_t start = sh.output.size();
    sh.type(program + " &\n");
    // The job's pid, then the path it prints (another terminal than the
    // shell's own).
    const auto job = sh.wait_for(std::regex(R"(\[1\] ([0-9]+))"), start);
    ASSERT_TRUE(job) << sh.output;
    const pid_t board_pid = static_cast<pid_t>(std::stol(job->groups[1]));
    const std::string own = ::ptsname(sh.master);
    std::string path;
    for (std::size_t from = start; path.empty();) {
        const auto m = sh.wait_for(std::regex(R"(/dev/pts/[0-9]+)"), from);
        if (!m)
            break;
        if (m->groups[0] != own)
            path = m->groups[0];
        from = m->end;
    }
    struct Reaper {
        pid_t pid;
        ~Reaper() { ::kill(pid, SIGKILL); }  // not our child: the shell reaps it
    } reaper{board_pid};
    ASSERT_FALSE(path.empty()) << sh.output;

    // Keys at the shell while the job runs in the background.
    std::size_t from = sh.output.size();
    sh.type("echo $((40 + 2))\n");
    ASSERT_TRUE(sh.wait_for(std::regex(R"(\n42\r?\n)"), from)) << sh.output;

    const auto r = read_words(path, DEMO_SCRATCH_ADDRESS, 2);
    ASSERT_EQ(r.error, FrameError::none) << sh.output;
    EXPECT_EQ(r.packet.payload, (std::vector<uint32_t>{1, DEMO_SCRATCH_ADDRESS, count_word(2), 0xC0DE0000u,
                                                        0xC0DE0001u, STATUS_OK}));
    from = sh.output.size();
    sh.type("jobs\n");
    const auto state = sh.wait_for(std::regex(R"(\[1\]\+ +([A-Za-z]+))"), from);
    ASSERT_TRUE(state) << sh.output;
    EXPECT_EQ(state->groups[1], "Running") << sh.output;

    // SIGTERM from the shell ends it; the shell reports the job done.
    from = sh.output.size();
    sh.type("kill %1; wait %1; echo status=$?\n");
    const auto done = sh.wait_for(std::regex(R"(status=([0-9]+))"), from);
    ASSERT_TRUE(done) << sh.output;
    EXPECT_EQ(done->groups[1], "0") << sh.output;
    sh.type("exit\n");
}

}  // namespace simboard_program_test
