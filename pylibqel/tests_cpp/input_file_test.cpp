// Opening the binding's input files by path: only regular files reach the
// library; everything else is refused at once with the file and the reason.

#include "input_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>

#include "test_timeouts.h"

namespace input_file_test {

namespace fs = std::filesystem;

class InputFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "input_file_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
};

TEST_F(InputFile, RegularFileIsReadAndSeekable) {
    const fs::path path = dir / "image.bin";
    std::ofstream(path, std::ios::binary) << std::string("0123456789");
    const auto in = pylibqel::openInputFile(path.string(), "image file");
    char head[4] = {};
    ASSERT_TRUE(in->read(head, 4));
    EXPECT_EQ(std::string(head, 4), "0123");
    // The image reader seeks back after a header check.
    in->seekg(2);
    std::string rest;
    *in >> rest;
    EXPECT_EQ(rest, "23456789");
    EXPECT_TRUE(in->eof());
}

TEST_F(InputFile, EmptyRegularFileOpens) {
    const fs::path path = dir / "empty.csv";
    std::ofstream{path};
    const auto in = pylibqel::openInputFile(path.string(), "register file");
    EXPECT_EQ(in->peek(), std::char_traits<char>::eof());
}

struct RefusedCase {
    const char* name;
    std::function<std::string(const fs::path& dir)> make;  ///< returns the path to open
    std::function<std::string(const std::string& path)> text;
    bool systemError;
};

const RefusedCase refusedCases[] = {
    {"Missing", [](const fs::path& d) { return (d / "none.csv").string(); },
     [](const std::string& p) { return "Unable to open register file " + p + ": No such file or directory"; }, true},
    {"MissingFolder", [](const fs::path& d) { return (d / "none" / "x.csv").string(); },
     [](const std::string& p) { return "Unable to open register file " + p + ": No such file or directory"; }, true},
    {"Folder", [](const fs::path& d) { return d.string(); },
     [](const std::string& p) { return "Unable to open register file " + p + ": Is a directory"; }, true},
    {"FifoWithoutWriter",
     [](const fs::path& d) {
         const std::string p = (d / "fifo").string();
         if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
         return p;
     },
     [](const std::string& p) { return "Unable to open register file " + p + ": not a regular file (a FIFO)"; },
     false},
    {"DevZero", [](const fs::path&) { return std::string("/dev/zero"); },
     [](const std::string& p) {
         return "Unable to open register file " + p + ": not a regular file (a character device)";
     },
     false},
};

class Refused : public InputFile, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, AtOnceWithTheFileAndTheReason) {
    const RefusedCase& c = GetParam();
    const std::string path = c.make(dir);
    // A FIFO's open would block for ever: the call runs apart, so that a
    // fault fails the test instead of hanging it.
    auto opened = std::async(std::launch::async, [&] { return pylibqel::openInputFile(path, "register file"); });
    if (opened.wait_for(qel_test::answerTimeout) != std::future_status::ready) {
        // A writer ends the blocked open, so that the test fails rather than hangs.
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        FAIL() << "the open waited";
    }
    try {
        opened.get();
        ADD_FAILURE() << "opened";
    } catch (const std::system_error& e) {
        EXPECT_TRUE(c.systemError);
        EXPECT_EQ(e.what(), c.text(path));
    } catch (const std::runtime_error& e) {
        EXPECT_FALSE(c.systemError);
        EXPECT_EQ(e.what(), c.text(path));
    }
}

INSTANTIATE_TEST_SUITE_P(InputFile, Refused, ::testing::ValuesIn(refusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace input_file_test
