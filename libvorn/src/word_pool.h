#pragma once
// Word vectors handed back by a stream's consumer for the reader to decode
// into again. A vector taken from here already has its full size, so the
// decoder writes into it without an allocation or a zero-fill; the fill, if
// any, happened once on the thread that gave it back.
//
// The reader never waits here: when another thread holds the lock it
// simply starts a fresh vector.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

class word_pool {
public:
    word_pool() { kept.reserve(max_kept); }

    /// At most this many vectors are kept, and at most this many words in
    /// all: what a consumer gives back beyond that is freed.
    static constexpr std::size_t max_kept = 16;
    static constexpr std::size_t max_words = std::size_t{16} << 20;
    /// Vectors smaller than this are not worth keeping.
    static constexpr std::size_t min_words = 64;

    /// A kept vector of at least `want` words (full size, contents
    /// unspecified), or an empty one. One far larger than asked for stays
    /// kept: the consumer would hold all of its storage for a few words.
    std::vector<uint32_t> take(std::size_t want) noexcept {
        std::unique_lock lock(mutex, std::try_to_lock);
        if (!lock.owns_lock()) return {};
        const std::size_t most = 4 * want + 4096;
        for (std::size_t i = kept.size(); i-- > 0;) {
            const std::size_t n = kept[i].size();
            if (n < want || n > most) continue;
            std::vector<uint32_t> v = std::move(kept[i]);
            if (i + 1 != kept.size()) kept[i] = std::move(kept.back());
            kept.pop_back();
            words -= n;
            return v;
        }
        return {};
    }

    /// Keeps `v` for reuse when there is room. Any thread.
    void give(std::vector<uint32_t> v) {
        const std::size_t n = v.capacity();
        if (n < min_words || n > max_words) return;
        // The fill happens here, not on the reader.
        v.resize(n);
        std::lock_guard lock(mutex);
        // A vector refused or displaced here is freed by the caller's frame,
        // after the lock is released.
        if (kept.size() >= max_kept) {
            // Full: the new vector displaces the smallest one when it is
            // larger. Kept vectors that are all a little too small for the
            // reads that come would otherwise stay for good, and every read
            // would allocate anew.
            std::size_t smallest = 0;
            for (std::size_t i = 1; i < kept.size(); ++i)
                if (kept[i].size() < kept[smallest].size()) smallest = i;
            const std::size_t m = kept[smallest].size();
            if (m >= n || words - m + n > max_words) return;
            words = words - m + n;
            kept[smallest].swap(v);
            return;
        }
        if (words + n > max_words) return;
        words += n;
        kept.push_back(std::move(v));
    }

    std::size_t size() const {
        std::lock_guard lock(mutex);
        return kept.size();
    }

private:
    mutable std::mutex mutex;
    std::vector<std::vector<uint32_t>> kept;  // guarded by mutex
    std::size_t words = 0;                    // guarded by mutex
};
