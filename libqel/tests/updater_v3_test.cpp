// The flash updater's variant choice and the page-window updater against the
// simulated board.

#include "updater_rig.h"

#include "bitstreamupdater/bitfile_builder.h"
#include "modules/bitstreamupdater/bitstreamupdatermodule_v3.h"
#include "modules/bitstreamupdatermodule.h"
#include "qelexceptions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <streambuf>
#include <thread>

namespace updater_v3_test {

using namespace updatertest;
using namespace std::chrono_literals;
using simboard::PageWindowModel;
using fileFormat = BitstreamUpdaterModule::fileFormat;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t BASE = 0x00060000;

// ---------------------------------------------------------------------------
// Variant choice

TEST(UpdaterCreate, Major3IsThePageWindowUpdater) {
    UpdaterRig rig;
    // Constructed before load(), because the creation line is logged while the module is being
    // made.
    qeltest::LogCapture log;
    rig.load({simboard::updater_record(BASE, 3)});
    ASSERT_TRUE(rig.failures.empty());
    auto& updater = rig.module<BitstreamUpdaterModule>();
    // The pointer form of dynamic_cast yields null for another variant, so this checks which class
    // was chosen, while name and type below are common to the variants.
    EXPECT_NE(dynamic_cast<BitstreamUpdaterModule_v3*>(&updater), nullptr);
    EXPECT_STREQ(updater.name(), "Bitstream updater");
    EXPECT_EQ(updater.typeID(), 0x44696C65u);
    EXPECT_EQ(updater.progress(), 0u);
    EXPECT_EQ(log.count(libqelLog::DEBUG, "Created BitstreamUpdaterModule_v3"), 1u) << log.dump();
}

// One record that must not become a module. placeTid says whether the matching identification word
// is put at the module's address.
struct RefusedCase {
    const char* name;
    uint32_t major;
    bool placeTid;
    QelBackend::ModuleFailureReason reason;
};

// Major 3 is a supported version, so in the last case the refusal can only come from the word
// found at the address. The first two place the right word and fail on the version.
const RefusedCase refusedCases[] = {
    {"Major2", 2, true, QelBackend::UNSUPPORTED_VERSION},
    {"Major5", 5, true, QelBackend::UNSUPPORTED_VERSION},
    {"WrongWordAtTheAddress", 3, false, QelBackend::NOT_PRESENT},
};

class UpdaterRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(UpdaterRefused, ReportedWithItsKind) {
    UpdaterRig rig;
    auto record = simboard::updater_record(BASE, GetParam().major);
    record.place_tid = GetParam().placeTid;
    // Done before load() so that the address holds a wrong word when the record does not place its
    // own.
    rig.sim.bus().poke(BASE, 0x12345678);
    rig.load({record});
    // Fatal on purpose: the lines below index failures[0], which would be out of bounds on an
    // empty list.
    ASSERT_EQ(rig.failures.size(), 1u);
    EXPECT_EQ(rig.failures[0].hwAddr, BASE);
    EXPECT_EQ(rig.failures[0].kind, std::optional<std::string>("Bitstream updater"));
    EXPECT_EQ(rig.failures[0].reason, GetParam().reason);
    // A refused record must leave no half-made module registered in the backend.
    EXPECT_TRUE(rig.backend.getModules<BitstreamUpdaterModule>().empty());
}

INSTANTIATE_TEST_SUITE_P(Updater, UpdaterRefused, ::testing::ValuesIn(refusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Page-window updater

class PageWindowTest : public ::testing::Test {
protected:
    // The model has to be on the board before load() asks it for its record, and the updater
    // exists only after loading. Requests and log lines from loading are then dropped, so tests
    // see just their own traffic.
    void SetUp() override {
        model = &rig.pageWindow(BASE);
        rig.load({model->record()});
        ASSERT_TRUE(rig.failures.empty());
        updater = &rig.module<BitstreamUpdaterModule_v3>();
        rig.sim.board().clear_requests();
        log.clear();
    }

    // Returns true on failure and false on success, as write() does, which is why successful
    // transfers are checked with EXPECT_FALSE.
    bool writeBin(const Bytes& image) {
        std::istringstream in(text(image));
        return updater->write(in, fileFormat::BIN);
    }

    // The flag and page writes of a transfer of `image`, as the board saw them.
    static std::vector<std::string> expectedSequence(const Bytes& image) {
        // A transfer opens with a flagged page and closes with another. Integer division plus one
        // counts the image pages: 300 bytes give 2, so one plain page and the flagged last one;
        // 512 bytes give 3, because a full final page is followed by one of pure padding.
        std::vector<std::string> s = {"flag 1", "page", "flag 0"};
        const std::size_t pages = image.size() / 256 + 1;
        for (std::size_t i = 0; i + 1 < pages; ++i) s.push_back("page");
        s.insert(s.end(), {"flag 1", "page", "flag 0"});
        return s;
    }
    std::vector<std::string> sequence() {
        std::vector<std::string> s;
        // Turns the recorded writes into the same words that expectedSequence() uses, so a
        // mismatch prints as a readable list.
        for (const auto& w : model->writes()) s.push_back(w.page ? "page" : "flag " + std::to_string(w.value));
        return s;
    }

    // Declared ahead of the rig, so it is in place before any module exists and is destroyed after
    // them all.
    SleepRecorder sleeps;
    UpdaterRig rig;
    PageWindowModel* model = nullptr;
    BitstreamUpdaterModule_v3* updater = nullptr;
    qeltest::LogCapture log;
};

// Four images in a row through one updater, which also shows that a finished transfer leaves both
// sides ready for the next.
TEST_F(PageWindowTest, ImagesArePaddedAndEndWithAFlaggedPage) {
    // 300 bytes are padded by 212 to 512. 512 and 256 are already whole pages and gain a full page
    // of padding, ending at 768 and 512. One byte is padded by 255 to 256.
    for (std::size_t size : {300u, 512u, 1u, 256u}) {
        SCOPED_TRACE(size);
        const auto before = model->images().size();
        const Bytes image = pattern(size, static_cast<uint8_t>(size));
        model->writes();
        EXPECT_FALSE(writeBin(image)) << log.dump();
        ASSERT_EQ(model->images().size(), before + 1);
        EXPECT_EQ(model->images().back(), padded(image, 256));
        // Progress counts padded bytes of the image, without the opening page, and starts afresh
        // with each transfer.
        EXPECT_EQ(updater->progress(), padded(image, 256).size());
        EXPECT_EQ(model->state(), PageWindowModel::State::idle);
        EXPECT_TRUE(model->events().empty());
    }
    EXPECT_EQ(log.count(libqelLog::TRACE, "Last page: padding with 212 bytes of 0xff and setting finalPage bit"), 1u);
    // The count of 2 comes from the 512-byte and 256-byte images, both of which end on a page
    // boundary.
    EXPECT_EQ(log.count(libqelLog::TRACE, "Last page: padding with 256 bytes of 0xff and setting finalPage bit"), 2u);
    EXPECT_EQ(log.count(libqelLog::DEBUG, "Input file reached eof without errors"), 4u);
}

TEST_F(PageWindowTest, SequenceAndPauses) {
    const Bytes image = pattern(300);
    EXPECT_FALSE(writeBin(image));
    EXPECT_EQ(sequence(), expectedSequence(image));
    // The list fits 400us for each accepted page and 1500ms for each flag write but the opening
    // one. 300 bytes take three pages and three later flag writes, hence three pairs.
    const std::vector<std::chrono::microseconds> expected = {400us, 1500ms, 400us, 1500ms, 400us, 1500ms};
    EXPECT_EQ(sleeps.get(), expected);
    EXPECT_EQ(updater->progress(), 512u);
    // One 64-word write per page, at the window.
    std::size_t pages = 0;
    for (const auto& r : rig.sim.board().requests()) {
        // Skips the flag writes, which go to another address.
        if (r.address != BASE + 0x100) continue;
        // 64 words of 4 bytes make one 256-byte page, sent in a single request. Three are
        // expected: the opening page and two image pages.
        EXPECT_EQ(r.count(), 64u);
        ++pages;
    }
    EXPECT_EQ(pages, 3u);
}

TEST_F(PageWindowTest, BytesAreLittleEndianInTheWords) {
    // Four bytes fill just the first word of the last page; the rest of that page is padding.
    EXPECT_FALSE(writeBin({0x01, 0x02, 0x03, 0x04}));
    std::vector<simboard::Request> pages;
    for (const auto& r : rig.sim.board().requests())
        if (r.address == BASE + 0x100) pages.push_back(r);
    ASSERT_EQ(pages.size(), 2u);
    // Index 0 is the opening page, so the image begins at index 1. The first byte lands in the
    // lowest lane, which makes 01 02 03 04 read as 0x04030201, and the next word is all 0xff
    // padding.
    EXPECT_EQ(pages[1].data.at(0), 0x04030201u);
    EXPECT_EQ(pages[1].data.at(1), 0xFFFFFFFFu);
}

TEST_F(PageWindowTest, PageProgressLines) {
    // 51210 bytes need 201 pages. Page 1 and every hundredth are logged, so the last page, 201,
    // gets no line although progress includes it.
    EXPECT_FALSE(writeBin(pattern(200 * 256 + 10)));
    std::vector<std::string> lines;
    for (const auto& r : log.records(libqelLog::TRACE))
        if (r.text.rfind("Writing page ", 0) == 0) lines.push_back(r.text);
    EXPECT_EQ(lines, (std::vector<std::string>{"Writing page 1", "Writing page 100", "Writing page 200"}));
    EXPECT_EQ(updater->progress(), 201u * 256);
}

TEST_F(PageWindowTest, SlaveErrorsAreRetried) {
    // Both errors hit the opening page, the first one sent.
    model->slave_errors_on_next_pages(2);
    const Bytes image = pattern(100);
    EXPECT_FALSE(writeBin(image));
    EXPECT_EQ(model->images().at(0), padded(image, 256));
    EXPECT_EQ(log.count(libqelLog::TRACE, "Page write returned SLVERR. This is fine!! Waiting."), 2u);
    // Two waits of 500ms precede the first accepted page. After that, 100 bytes need no plain page
    // between the two flagged ones, so the 1500ms of the first flag clearing and of the next flag
    // setting stand side by side.
    const std::vector<std::chrono::microseconds> expected = {500ms, 500ms, 400us, 1500ms, 1500ms, 400us, 1500ms};
    EXPECT_EQ(sleeps.get(), expected);
}

// Fifty refusals in a row are the limit: all fifty attempts go to the opening page, the write ends
// with an error, and no attempt 51 is made.
TEST_F(PageWindowTest, FiftySlaveErrorsGiveUp) {
    model->slave_errors_on_next_pages(50);
    EXPECT_TRUE(writeBin(pattern(100)));
    EXPECT_EQ(log.count(libqelLog::TRACE, "Page write returned SLVERR. This is fine!! Waiting."), 50u);
    EXPECT_EQ(log.count(libqelLog::ERROR, "While writing pages I've received 50 SLVERRs. Giveup."), 1u) << log.dump();
    EXPECT_EQ(model->page_attempts(), 50u);
    EXPECT_EQ(model->flag(), 1u);  // as last written: the opening page never went through
    EXPECT_TRUE(model->images().empty());
}

TEST_F(PageWindowTest, DecodeErrorEndsTheWrite) {
    // Unlike a slave error, a decode error is not retried, so the attempt count stays at 2. The
    // opening page did go through, which leaves the board waiting for the rest of the image.
    model->decode_error_on_attempt(2);  // the first image page
    EXPECT_TRUE(writeBin(pattern(600)));
    EXPECT_EQ(log.countContaining(libqelLog::ERROR, "Writing page returned "), 1u) << log.dump();
    EXPECT_EQ(model->page_attempts(), 2u);
    EXPECT_EQ(model->state(), PageWindowModel::State::receiving);
}

TEST_F(PageWindowTest, FlagWriteErrorEndsTheWrite) {
    // The opening flag write is refused: nothing goes further.
    rig.sim.bus().set_status(BASE + 8, BASE + 8, simboard::STATUS_SLAVE_ERROR, simboard::Bus::Mode::persistent,
                             simboard::Op::write);
    // The error persists on this register, so repeating the write would not get past it. No page
    // may follow, since a page sent without its flag would not open the transfer.
    EXPECT_TRUE(writeBin(pattern(300)));
    EXPECT_EQ(log.countContaining(libqelLog::ERROR, "Writing finalPage register returned "), 1u) << log.dump();
    EXPECT_TRUE(model->writes().empty());
    EXPECT_EQ(model->page_attempts(), 0u);
}

// A stream buffer that serves `data` and then fails instead of ending.
class FailingBuf : public std::streambuf {
public:
    explicit FailingBuf(std::string d) : data(std::move(d)) {
        // The read area points into the object's own string, so it must be set after the member
        // has been filled, and the string must not change afterwards.
        setg(data.data(), data.data(), data.data() + data.size());
    }

protected:
    // Called when the served bytes run out. An istream reading through this buffer catches the
    // exception and sets badbit instead of eofbit, so the stream looks broken, not finished.
    int_type underflow() override { throw std::runtime_error("device error"); }

private:
    std::string data;
};

// The image has to be read and checked in full before the opening flag is written, because a
// failure found later would leave the board in the middle of a transfer.
TEST_F(PageWindowTest, RefusedImagesTouchNothing) {
    struct Case {
        const char* name;
        fileFormat format;
        std::function<bool(BitstreamUpdaterModule&)> write;
    };
    const Case cases[] = {
        {"FailedStream", fileFormat::BIN,
         [](BitstreamUpdaterModule& u) {
             std::istringstream in(text(pattern(1000)));
             // All 1000 bytes are still readable, so the refusal must come from the stream's
             // state.
             in.setstate(std::ios::failbit);
             return u.write(in, fileFormat::BIN);
         }},
        {"Empty", fileFormat::BIN,
         [](BitstreamUpdaterModule& u) {
             std::istringstream in("");
             return u.write(in, fileFormat::BIN);
         }},
        {"ShortBit", fileFormat::BIT,
         [](BitstreamUpdaterModule& u) {
             // The file is cut at 2000 bytes while its header announces a 3000-byte body.
             std::istringstream in(text(simboard::cut(simboard::standard_bitfile(pattern(3000)).bytes(), 2000)));
             return u.write(in, fileFormat::BIT);
         }},
        {"AutoUnder13", fileFormat::AUTO,
         [](BitstreamUpdaterModule& u) {
             std::istringstream in(text(pattern(12)));
             return u.write(in, fileFormat::AUTO);
         }},
        {"FailingMidFile", fileFormat::BIN,
         [](BitstreamUpdaterModule& u) {
             FailingBuf buf(text(pattern(1000)));
             std::istream in(&buf);
             return u.write(in, fileFormat::BIN);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that exactly one error line is required from each. The board's
        // requests are not cleared, so traffic from any case would fail the ones after it too.
        log.clear();
        EXPECT_TRUE(c.write(*updater));
        EXPECT_EQ(log.records(libqelLog::ERROR).size(), 1u) << log.dump();
        EXPECT_TRUE(rig.sim.board().requests().empty());
        EXPECT_TRUE(model->writes().empty());
        EXPECT_EQ(model->state(), PageWindowModel::State::idle);
    }
}

TEST_F(PageWindowTest, BitImageFromAFile) {
    const Bytes body = pattern(700);
    std::istringstream in(text(simboard::standard_bitfile(body).bytes()));
    // AUTO has to recognise the bit file by itself. The board must receive the 700 body bytes
    // padded to 768, without the header.
    EXPECT_FALSE(updater->write(in, fileFormat::AUTO));
    EXPECT_EQ(model->images().at(0), padded(body, 256));
}

TEST_F(PageWindowTest, ProgressFromAnotherThread) {
    // 64 full pages bring a 65th of pure padding, which gives the final progress below.
    const Bytes image = pattern(64 * 256);
    std::atomic<bool> done{false};
    std::size_t last = 0;
    bool monotonic = true;
    // The flag is atomic because both threads use it. The other two variables are plain: the
    // poller alone touches them until join(), after which the test thread may read monotonic.
    std::thread poller([&] {
        while (!done) {
            const std::size_t p = updater->progress();
            if (p < last) monotonic = false;
            last = p;
            std::this_thread::yield();
        }
    });
    // Kept non-fatal: returning from here would destroy a thread that is still joinable, which
    // ends the program.
    EXPECT_FALSE(writeBin(image));
    done = true;
    poller.join();
    EXPECT_TRUE(monotonic);
    EXPECT_EQ(updater->progress(), 65u * 256);
}

TEST_F(PageWindowTest, UnplugMidImageThrows) {
    // Attempt 1 is the opening page, so the device disappears at the fourth of ten image pages. A
    // lost device is reported by an exception, not through the return value as bus errors are.
    model->on_attempt(5, [this] { rig.sim.unplug(); });
    EXPECT_THROW(writeBin(pattern(10 * 256)), mme_defs::device_disconnected);
}

TEST(PageWindowPty, OneImage) {
    SleepRecorder sleeps;
    UpdaterRig rig(qeltest::Frontend::Pty);
    auto& model = rig.pageWindow(BASE);
    rig.load({model.record()});
    auto& updater = rig.module<BitstreamUpdaterModule_v3>();
    // 1000 bytes take four pages, 1024 bytes once padded.
    const Bytes image = pattern(1000);
    std::istringstream in(text(image));
    EXPECT_FALSE(updater.write(in, fileFormat::BIN));
    ASSERT_EQ(model.images().size(), 1u);
    EXPECT_EQ(model.images()[0], padded(image, 256));
}

}  // namespace

}  // namespace updater_v3_test
