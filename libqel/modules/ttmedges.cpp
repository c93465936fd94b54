// Edge configuration of the time-tag module: which edges of which converter
// inputs the board sends (the inputs' edge requests and the module's edge
// filter) and what the decoder therefore accepts. Apart from the stream's
// lifecycle because it is bus configuration, done on the caller's thread.

#include "ttmmodule_impl.h"

#include "qelexceptions.h"
#include "qellogging.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ttm_module_detail;
using steady = std::chrono::steady_clock;

void TTMModule::check_channels_edges(const channel_edges_type& channel_edges,
                                     QelChannel::edgeTrigger_type default_edges) const {
    const uint32_t n = pimpl->converter.ch_num;
    if (default_edges > QelChannel::BOTH)
        throw std::invalid_argument(fmt::format("Invalid edge selection {:d}", static_cast<unsigned>(default_edges)));
    for (const auto& [channel, edges] : channel_edges) {
        if (channel >= n)
            throw std::invalid_argument(
                fmt::format("Channel {:d} out of range: the converter has {:d} channels", channel, n));
        if (edges > QelChannel::BOTH)
            throw std::invalid_argument(fmt::format("Invalid edge selection {:d} for channel {:d}",
                                                    static_cast<unsigned>(edges), channel));
    }
}

std::error_code TTMModule::set_channels_edges(const channel_edges_type& channel_edges,
                                              QelChannel::edgeTrigger_type default_edges) {
    impl& s = *pimpl;
    const uint32_t n = s.converter.ch_num;
    check_channels_edges(channel_edges, default_edges);

    std::vector<QelChannel::edgeTrigger_type> filter(n, default_edges);
    for (const auto& [channel, edges] : channel_edges) filter[channel] = edges;

    std::lock_guard control(s.control_mutex);
    s.edge_requests.clear();
    std::vector<uint32_t> missing;
    for (uint32_t i = 0; i < n; ++i) {
        QelChannel* channel = nullptr;
        try {
            channel = &s.converter.ch(static_cast<uint16_t>(i));
        } catch (const std::out_of_range&) {
            missing.push_back(i);
            continue;
        }
        s.edge_requests.push_back(channel->requestEdge(filter[i]));
    }
    if (!missing.empty())
        QEL_LOG_WARN("No channel module loaded for converter input(s) {}: their edges are not requested",
                     fmt::join(missing, ", "));

    // What the board can send from now on; anything else in the stream is
    // not its data. Set before the write, so that no tag of a widened
    // selection arrives while the decoder still holds the old one.
    TTMDecoder::TagFilter accepted;
    accepted.channels = n;
    for (uint32_t i = 0; i < n && i < accepted.edges.size(); ++i) accepted.edges[i] = static_cast<uint8_t>(filter[i]);
    s.decoder.setTagFilter(accepted);

    const std::error_code ec = set_channel_edge_filter(std::move(filter));
    if (ec) {
        // The board was not told which edges to send (firmware without the
        // filter, or a write it refused part way): it sends every edge its
        // inputs capture, including those that other holders of the inputs
        // asked for. Those are real data; only a channel beyond the
        // converter's cannot be.
        accepted.edges.fill(static_cast<uint8_t>(QelChannel::BOTH));
        s.decoder.setTagFilter(accepted);
        if (!s.told_unfiltered.exchange(true))
            QEL_LOG_WARN("TTM edge filter not set: every edge the inputs capture is delivered, on all {:d} converter "
                         "channel(s), including edges requested by other modules",
                         n);
    }
    return ec;
}

std::error_code TTMModule::set_channel_edge_filter(std::vector<QelChannel::edgeTrigger_type> filter) {
    // A converter without channels has no first word to carry the restart
    // bit; there is nothing to filter.
    for (std::size_t i = 0; i < filter.size(); ++i) {
        const uint32_t word = static_cast<uint32_t>(filter[i]) | (i == 0 ? EDGE_FILTER_FIRST : 0u);
        try {
            writeWord(vorn, hwAddr + REG_EDGE_FILTER, word);
        } catch (const std::exception& e) {
            QEL_LOG_WARN("Failed to set channel edges/filter. Missing TTM hardware support? Error: {:s}", e.what());
            return std::error_code(ENOSYS, std::generic_category());
        }
    }
    return std::error_code(0, std::system_category());
}
