// Writes a small Xilinx .bit file (header fields a-e, then the bitstream),
// as a design tool would, so that the flash snippets have an image to write.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

inline void write_bitfile(const std::string& path, std::size_t bitstream_bytes)
{
    std::vector<uint8_t> out = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};
    auto field = [&](char key, const std::string& text) {
        out.push_back(static_cast<uint8_t>(key));
        out.push_back(static_cast<uint8_t>((text.size() + 1) >> 8));
        out.push_back(static_cast<uint8_t>(text.size() + 1));
        out.insert(out.end(), text.begin(), text.end());
        out.push_back(0);
    };
    field('a', "top;UserID=0XFFFFFFFF;Version=2020.2");
    field('b', "7a35tcsg324");
    field('c', "2023/05/04");
    field('d', "10:00:00");
    out.push_back('e');
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(bitstream_bytes >> shift));
    for (std::size_t i = 0; i < bitstream_bytes; ++i)
        out.push_back(static_cast<uint8_t>(i * 7));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), out.size());
}
