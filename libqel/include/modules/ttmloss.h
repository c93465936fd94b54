#pragma once
// Where a time-tag acquisition lost data, placed in the stream of records a
// consumer receives, and why an acquisition ended. A loss costs nothing on a
// clean stream: it is a separate, usually empty, list beside the records,
// never a field of every record.
//
// Placing: `index` counts the records of the acquisition that this consumer
// received before the loss (0: before the first). The span is the board
// time the loss may cover, in the records' unit: from the timestamp of the
// last record before it to that of the first record after it; a side with
// no such record is open.

#include <cstdint>

struct ttm_loss {
    enum kind_type : uint8_t {
        /// The link rejected a frame while the stream ran (bad CRC, garbage);
        /// `count`: the stream words it carried, 0 when not known.
        REJECTED_FRAME = 0,
        /// Words the decoder dropped (re-synchronising, a packet that failed
        /// its checks); `count`: words.
        SKIPPED_WORDS = 1,
        /// Chunks the host dropped at the module's queue limit (or out of
        /// memory); `count`: words.
        HOST_DROP = 2,
        /// Records this consumer could not take (a full buffer, a consumer
        /// slower than the stream); `count`: records.
        SINK_DROP = 3,
    };

    kind_type kind = REJECTED_FRAME;
    uint64_t index = 0;
    uint64_t count = 0;
    bool has_from = false;
    bool has_to = false;
    uint64_t from = 0;
    uint64_t to = 0;

    friend constexpr bool operator==(const ttm_loss&, const ttm_loss&) = default;
};

/// Why an acquisition's stream ended, as its consumers are told.
enum class ttm_end_reason : uint8_t {
    /// The board's END OF STREAM marker after the acquisition's disable.
    END_OF_STREAM = 0,
    /// No marker came within the grace interval after disable.
    GRACE_INTERVAL = 1,
    /// The link was lost; the chunks queued before the loss are through.
    LINK_LOST = 2,
    /// queue_discard: the rest of the stream is dropped.
    DISCARD = 3,
    /// The module is being destroyed.
    CLOSE = 4,
};
