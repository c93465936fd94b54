#include "callback_guard.h"

namespace {
// The guarded calls the current thread is running, innermost first. Lets
// `retire` tell calls on its own thread (which it must not wait for) from
// calls on other threads.
thread_local callback_guard::scope* innermost = nullptr;
}  // namespace

callback_guard::scope::scope(callback_guard& g) : guard(&g), outer(innermost) {
    // Sequentially consistent on both sides: either this call sees the
    // retirement, or `retire` sees this call in the counter.
    g.running.fetch_add(1, std::memory_order_seq_cst);
    if (g.retired_flag.load(std::memory_order_seq_cst)) {
        // Every refused call wakes `retire`, not only the last one: a retire
        // from inside a call waits for the count to fall to its own calls, and
        // may have read the count while this call was in it.
        g.running.fetch_sub(1, std::memory_order_seq_cst);
        g.running.notify_all();
        guard = nullptr;
        return;
    }
    innermost = this;
}

callback_guard::scope::~scope() {
    if (!guard) return;
    innermost = outer;
    guard->running.fetch_sub(1, std::memory_order_seq_cst);
    if (guard->retired_flag.load(std::memory_order_seq_cst)) guard->running.notify_all();
}

void callback_guard::retire() noexcept {
    retired_flag.store(true, std::memory_order_seq_cst);
    uint32_t own = 0;
    for (scope* s = innermost; s; s = s->outer)
        if (s->guard == this) ++own;
    for (;;) {
        uint32_t now = running.load(std::memory_order_seq_cst);
        if (now <= own) return;
        running.wait(now, std::memory_order_seq_cst);
    }
}
