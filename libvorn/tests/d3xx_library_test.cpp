// The FTDI USB 3 library named by LIBVORN_D3XX_LIBRARY: libvorn loads the
// file given there (here the test tree's stand-in, by its full path) instead
// of searching for libftd3xx.so, and USB 3 boards list and answer through it.
// The library is looked for once per process, so every test of this program
// sets the same variable before its first USB 3 call.

#include "d3xx_library.h"
#include "sim_d3xx.h"
#include "test_paths.h"
#include "test_timeouts.h"
#include "vorn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace d3xx_library_test {

TEST(D3xxLibraryByPath, ListsAndOpensThroughTheNamedFile) {
    ASSERT_EQ(setenv(d3xx_library::path_variable, qel_test::besideExecutable(FTD3XX_STANDIN_PATH).c_str(), 1), 0);
    EXPECT_EQ(Vorn::d3xxLibraryError(), "");  // not looked for yet

    simboard::Board board;
    simboard::SimD3xx usb;
    usb.add_device({.serial = "BYPATH"}, &board);

    Vorn vorn(nullptr, nullptr);
    const auto [devices, names] = vorn.getDevices();
    EXPECT_EQ(Vorn::d3xxLibraryError(), "");
    EXPECT_EQ(names.at(1), "D3XX");
    int usb3 = 0;
    for (const auto& d : devices)
        if (d.at("class") == "D3XX") {
            ++usb3;
            EXPECT_EQ(d.at("serialNumber"), "BYPATH");
        }
    EXPECT_EQ(usb3, 1);

    ASSERT_FALSE(vorn.open({{"class", "D3XX"}, {"serialNumber", "BYPATH"}}, {}, 0, 1));
    vorn.setTimeout(qel_test::answerTimeout);
    auto data = std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{0xCAFE0001, 0xCAFE0002});
    EXPECT_FALSE(vorn.write(0x200, data, mme_common::BurstType::INCR).get());
    auto [ec, words] = vorn.read(0x200, 2, mme_common::BurstType::INCR).get();
    EXPECT_FALSE(ec);
    EXPECT_EQ(words, *data);
    vorn.close();
    for (const auto& v : usb.violations()) ADD_FAILURE() << v;
}

}  // namespace d3xx_library_test
