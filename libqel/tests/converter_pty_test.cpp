// The converter modules over the pseudo-terminal transport: load the image,
// request edges and read a calibration table through the serial stack.

#include "converter_rig.h"
#include "qelchannel_test_hooks.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <future>
#include <numeric>

namespace converter_pty_test {

using namespace convtest;
using namespace std::chrono_literals;

namespace {

TEST(ConverterOverPty, LoadRequestEdgesReadTable) {
    ConverterRig rig({}, qeltest::Frontend::Pty);
    rig.load();
    // The message is streamed only when the assertion fails, so front() is never called on an
    // empty vector.
    ASSERT_TRUE(rig.failures.empty()) << rig.failures.front().message;
    ASSERT_EQ(rig.backend.getModules().size(), 7u);  // master, converter, 4 channels, order checker
    EXPECT_EQ(rig.qel().ch_num, 4u);
    for (uint16_t i = 0; i < 4; ++i) EXPECT_EQ(&rig.qel().ch(i), &rig.ch(i));

    {
        // The three handles live only in this block. Locals are destroyed in reverse order, so
        // falling is released before rising.
        auto rising = rig.ch(2).requestEdge(QelChannel::RISING);
        auto falling = rig.ch(2).requestEdge(QelChannel::FALLING);
        auto sync = rig.ch(0).requestEdge(QelChannel::BOTH);
        EXPECT_EQ(rig.model(2).word(ChannelModel::EDGETRIGGER), uint32_t{QelChannel::BOTH});
        EXPECT_EQ(rig.model(0).word(ChannelModel::EDGETRIGGER), uint32_t{QelChannel::RISING});
    }
    // The word goes to 1 for rising and 3 once falling joins, then back to 1 and 0 as the handles
    // are released.
    EXPECT_EQ(edgeWrites(rig, 2), (std::vector<uint32_t>{0, 1, 3, 1, 0}));
    // Channel 0 ends up with only the rising bit, although BOTH was requested.
    EXPECT_EQ(edgeWrites(rig, 0), (std::vector<uint32_t>{0, 1, 0}));

    qel_test::setCTPollPeriod(1ms);
    ChannelModel::CTScript script;
    script.stream_end_after = 3ms;
    script.data_after = 3ms;
    script.table.resize(1024);
    // Consecutive values from 0x5000 to 0x53FF make a lost, repeated or swapped entry show in the
    // comparison.
    std::iota(script.table.begin(), script.table.end(), 0x5000u);
    rig.model(3).set_ct(script);
    auto f = rig.ch(3).getCT(qel_test::answerTimeout);
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.get(), script.table);
    qel_test::setCTPollPeriod(0us);

    std::promise<uint32_t> pushed;
    rig.oc().setCallback([&pushed](uint32_t v) { pushed.set_value(v); });
    rig.models.order_checker().push_now(5);
    // Taking the future after the push loses nothing, since the promise's shared state keeps the
    // value.
    auto value = pushed.get_future();
    ASSERT_EQ(value.wait_for(qel_test::answerTimeout), std::future_status::ready);
    EXPECT_EQ(value.get(), 5u);
    // The callback refers to the local promise, which is destroyed before rig, so it is removed
    // here.
    rig.oc().setCallback({});
}

}  // namespace

}  // namespace converter_pty_test
