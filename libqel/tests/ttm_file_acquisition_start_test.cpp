// Starts of the time-tag module that race the acquisition itself: a writer
// that fills its last file before its start has returned, and starts into a
// callback beside file acquisitions.

#include "ttm_files_rig.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ttm_file_acquisition_start_test {

using namespace filestest;
using ttmtest::Collector;
using ttmtest::waitFor;

namespace {

// The board streams as soon as it has carried out the enable write, but its
// answer comes late: the first chunks fill the only file, and the writer
// stops the acquisition, while the start is still waiting for that answer.
TEST(TTMFileAcquisitionStart, WriterStoppingBeforeTheStartReturnsIsNotLeftAttached) {
    FilesRig r;
    // Light enough that the start's register accesses get through beside the
    // stream on a loaded machine; a few tags fill the file all the same.
    r.rig.ttm.set_stream({.rate = 20000, .max_packet_words = 50});
    r.load();
    TTMModule& m = r.module();
    Files files(m, r.link());

    const uint32_t enableReg = ttmtest::TTM_ADDR + TTMModel::ENABLE;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        r.rig.sim.board().add_fault({.action = simboard::Fault::Action::delay, .op = simboard::Op::write,
                                     .first = enableReg, .last = enableReg, .times = 1, .delay = 300ms});
        Files::Options o = r.options("run.bin");
        o.max_file_size = 1;
        files.start(std::move(o));
        ASSERT_TRUE(waitFor([&] { return r.stops.load() == round; }));
        // The stop came first: the start must not attach the finished writer.
        EXPECT_FALSE(files.writing());
        ASSERT_TRUE(m.queue_waitEmpty(qel_test::answerTimeout));
        const auto f = r.binary("run.bin");
        ASSERT_TRUE(f);
        EXPECT_FALSE(f->records.empty());
    }
}

TEST(TTMFileAcquisitionStart, StartIntoACallbackBesideAFileAcquisition) {
    FilesRig r;
    r.load();
    TTMModule& m = r.module();
    Files files(m, r.link());

    // A plain start while the file acquisition runs gets the library's text.
    files.start(r.options("run.bin"));
    Collector plain;
    try {
        files.startOther([&] { m.enable(plain.callback(), 0, {}, QelChannel::BOTH); });
        ADD_FAILURE() << "a plain start was accepted beside a file acquisition";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "TTM already running");
    }
    files.stop(false);
    EXPECT_FALSE(files.writing());

    // Racing starts of both kinds: exactly one wins, and what the other
    // gets is a refusal, never a file truncated for nothing.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<int> won{0};
        Collector into;
        std::thread a([&] {
            try {
                files.start(r.options("race.bin"));
                won.fetch_add(1);
            } catch (const std::exception&) {
            }
        });
        std::thread b([&] {
            try {
                files.startOther([&] { m.enable(into.callback(), 0, {}, QelChannel::BOTH); });
                won.fetch_add(1);
            } catch (const std::exception&) {
            }
        });
        a.join();
        b.join();
        EXPECT_EQ(won.load(), 1);
        files.stop(false);
        ASSERT_TRUE(m.queue_waitEmpty(qel_test::answerTimeout));
        EXPECT_FALSE(files.writing());
    }
}

}  // namespace

}  // namespace ttm_file_acquisition_start_test
