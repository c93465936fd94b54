#include "demo_board.h"

#include <vector>

namespace simboard {

Image demo_image()
{
    Image img;
    img.records.push_back(master_record(1700000000u, 100000000u, false, "simboard demo"));

    Record qel{.tid = 0x51454C4Du, .version = version_word(6, 0, 0), .hwAddr = 0x00010000u, .size = 0x1000};
    for (uint32_t i = 0; i < 4; ++i)
        qel.add({.tid = 0xF09F94A7u, .version = version_word(3, 0, 0), .hwAddr = 0x00011000u + 0x100u * i,
                 .size = 0x100});
    img.records.push_back(std::move(qel));
    img.records.push_back({.tid = 0x54544D20u, .version = version_word(2, 0, 0), .hwAddr = 0x00020000u, .size = 0x1000});
    img.records.push_back({.tid = 0xED11E11Au, .version = version_word(3, 0, 0), .hwAddr = 0x00030000u, .size = 0x1000});
    img.records.push_back({.tid = 0xF09FAB98u, .version = version_word(2, 0, 0), .hwAddr = 0x00040000u, .size = 0x100});

    Record iic{.tid = 0x12C00000u, .version = version_word(2, 0, 0), .hwAddr = 0x00050000u, .size = 0x1000};
    // Chips behind the bridge: hwAddr is their I2C address, not a bus address.
    iic.add({.tid = 0x12C04000u, .version = version_word(1, 0, 0), .hwAddr = 0x50, .size = 256,
             .metadata = {0x24C02u, 256, 16, 5}, .place_tid = false});
    iic.add({.tid = 0x12C02000u, .version = version_word(1, 0, 0), .hwAddr = 0x58, .size = 0, .place_tid = false});
    img.records.push_back(std::move(iic));
    img.records.push_back({.tid = 0x44696C65u, .version = version_word(4, 0, 0), .hwAddr = 0x00060000u, .size = 0x1000});
    return img;
}

void load_demo(Board& board)
{
    demo_image().place(board.bus(), DEMO_IMAGE_ADDRESS);
    std::vector<uint32_t> scratch(DEMO_SCRATCH_WORDS);
    for (uint32_t i = 0; i < DEMO_SCRATCH_WORDS; ++i)
        scratch[i] = 0xC0DE0000u + i;
    board.bus().poke(DEMO_SCRATCH_ADDRESS, scratch);
}

}  // namespace simboard
