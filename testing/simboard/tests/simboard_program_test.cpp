// The standalone program: prints its pty path, serves the demo contents
// there, and ends on SIGTERM or when its stdin pipe closes.

#include "board_codec.h"
#include "board.h"
#include "demo_board.h"
#include "test_paths.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace simboard_program_test
