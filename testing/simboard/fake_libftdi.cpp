/*
 * Answers the libftdi1 calls arriving through the seam's function table from memory instead of
 * USB. Context and transfer handles are cast pointers, looked up among the live objects before
 * use, so a stale one is recorded as a violation. A write waits as a Transfer from submission
 * until transfer_data_done copies its bytes to the chip's board or written record. Board output
 * and injected bytes meet in the chip's queue, which read_data drains. One mutex guards this
 * state, and changes that a waiting read, write or test depends on notify the shared condition
 * variable.
 */
#include "fake_libftdi.h"

#include "libftdi_seam.h"
#include "locked.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <stdexcept>
#include <thread>

namespace simboard {

namespace {
// The table holds plain function pointers that carry no object, so its entries find the fake here.
// Null unless a fake is alive.
FakeLibftdi* active = nullptr;
}

// What an ftdi_context handle really points to. The chip pointer is null before a successful open
// and after usb_close, and it owns nothing: the fake's chip list does.
struct FakeLibftdi::Context {
    FakeFtdiChip* chip = nullptr;  // open device
};

// One write in flight, owned by the transfers list until completion or cancelling takes it out. It
// has its own chip pointer, so a usb_close in between, which clears only the context's, does not
// lose its destination.
struct FakeLibftdi::Transfer {
    Context* ctx;
    FakeFtdiChip* chip;
    const unsigned char* buf;  // the caller's, read only at completion
    int size;
    std::chrono::steady_clock::time_point due;
};

// The seam's entries: plain functions that reach the one live fake.
struct FakeLibftdi::Api {
    static FakeLibftdi& fake() { return *active; }

    static ftdi_context* new_context() {
        auto& f = fake();
        std::lock_guard<std::mutex> lock(f.mutex);
        if (f.new_fails) return nullptr;
        auto* c = new Context;
        f.contexts.push_back(c);
        return reinterpret_cast<ftdi_context*>(c);
    }

    // The handle is checked by address before anything is deleted, so a second free of the same
    // context records a violation and does no more.
    static void free_context(ftdi_context* ctx) {
        auto& f = fake();
        std::lock_guard<std::mutex> lock(f.mutex);
        Context* c = f.context_of(ctx, "ftdi_free");
        if (!c) return;
        f.calls_.push_back("free");
        f.contexts.erase(std::find(f.contexts.begin(), f.contexts.end(), c));
        delete c;
        f.cv.notify_all();
    }

    static int usb_find_all(ftdi_context* ctx, ftdi_device_list** devlist, int vendor, int product) {
        auto& f = fake();
        std::lock_guard<std::mutex> lock(f.mutex);
        if (!f.context_of(ctx, "ftdi_usb_find_all")) return -1;
        *devlist = nullptr;
        // Points at the link to fill next: first the caller's head pointer, then each node's next
        // field. The list therefore ends properly wherever the loop stops.
        ftdi_device_list** tail = devlist;
        int count = 0;
        for (auto& chip : f.chips) {
            if (chip->gone || chip->info_.vendor != vendor || chip->info_.product != product) continue;
            // Allocated with malloc because list_free_locked releases nodes with std::free.
            auto* node = static_cast<ftdi_device_list*>(std::malloc(sizeof(ftdi_device_list)));
            node->next = nullptr;
            node->dev = reinterpret_cast<libusb_device*>(chip.get());
            *tail = node;
            tail = &node->next;
            ++f.list_nodes;
            ++count;
            // With two matching chips, fail_find_all(-3, true) stops after one node: the call
            // returns -3, and live_list_nodes() stays at 1 until the caller frees the list.
            if (f.find_all_failure && f.find_all_failure->second) break;  // fail part-way
        }
        if (f.find_all_failure) {
            // The pair is copied, not referenced, because the reset on the next line destroys the
            // stored one.
            auto [result, partial] = *f.find_all_failure;
            f.find_all_failure.reset();
            // Without partial the loop has built the full list, which is given back here, so the
            // caller sees a null list and the node count is as before.
            if (!partial) {
                list_free_locked(f, devlist);
            }
            return result;
        }
        return count;
    }

    static int usb_get_strings2(ftdi_context* ctx, libusb_device* dev, char* manufacturer, int mnf_len,
                                char* description, int desc_len, char* serial, int serial_len) {
        auto& f = fake();
        std::lock_guard<std::mutex> lock(f.mutex);
        if (!f.context_of(ctx, "ftdi_usb_get_strings2")) return -1;
        // The device pointer is the chip address that usb_find_all stored in the node. Chips are
        // held by unique_ptr and go only with the fake, so it stays usable after the list is freed
        // and when more devices are added.
        auto* chip = reinterpret_cast<FakeFtdiChip*>(dev);
        if (chip->info_.strings_fail) return -7;
        // Copied as libusb copies descriptor strings: a text that does not
        // fit fills the whole buffer (here without a NUL, the worst case).
        auto copy = [](char* out, int len, const std::string& text) {
            if (!out || len <= 0) return;
            std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), text.size());
            std::memcpy(out, text.data(), n);
            // For the text "QEL2", len 4 copies four bytes and adds no NUL, while len 5 also sets
            // out[4] to NUL.
            if (n < static_cast<std::size_t>(len)) out[n] = '\0';
        };
        copy(manufacturer, mnf_len, chip->info_.manufacturer);
        copy(description, desc_len, chip->info_.description);
        copy(serial, serial_len, chip->info_.serial);
        return 0;
    }

    // The caller must hold the mutex, which cannot be locked twice by one thread; this lets
    // usb_find_all free a list while inside its own lock. A null list is left as it is.
    static void list_free_locked(FakeLibftdi& f, ftdi_device_list** devlist) {
        ftdi_device_list* node = *devlist;
        while (node) {
            ftdi_device_list* next = node->next;
            std::free(node);
            --f.list_nodes;
            node = next;
        }
        *devlist = nullptr;
    }

    static void list_free(ftdi_device_list** devlist) {
        auto& f = fake();
        std::lock_guard<std::mutex> lock(f.mutex);
        list_free_locked(f, devlist);
    }

    static int usb_open_desc(ftdi_context* ctx, int vendor, int product, const char* description,
                             const char* serial) {
        auto& f = fake();
        std::lock_guard<std::mutex> lock(f.mutex);
        Context* c = f.context_of(ctx, "ftdi_usb_open_desc");
        if (!c) return -1;
        char text[64];
        std::snprintf(text, sizeof text, "open_desc(%04x,%04x,", vendor, product);
        // Recorded before the failure check, so an open that fails still appears in calls().
        f.calls_.push_back(std::string(text) + (description ? description : "null") + "," +
                           (serial ? serial : "null") + ")");
        if (f.open_failure) {
            int r = *f.open_failure;
            f.open_failure.reset();
            return r;
        }
        for (auto& chip : f.chips) {
            if (chip->gone || chip->info_.vendor != vendor || chip->info_.product != product) continue;
            // A null description or serial matches every chip. If several fit, the one added first
            // is opened.
            if (description && chip->info_.description != description) continue;
            if (serial && chip->info_.serial != serial) continue;
            c->chip = chip.get();
            return 0;
        }
        return -3;  // usb device not found
    }

    static int set_interface(ftdi_context* ctx, ftdi_interface interface) {
        auto& f = fake();
        std::lock_guard<std::mutex> lock(f.mutex);
        if (!f.context_of(ctx, "ftdi_set_interface")) return -1;
        f.calls_.push_back("set_interface(" + std::to_string(static_cast<int>(interface)) + ")");
        // A failure is used up by one call: its value is copied, then cleared, so the next call
        // succeeds again.
        if (f.interface_failure) {
            int r = *f.interface_failure;
            f.interface_failure.reset();
            return r;
        }
        return 0;
    }

    // Only recorded. The period that reads wait for comes from FakeLibftdi::set_latency, whatever
    // value is passed here.
    static int set_latency_timer(ftdi_context* ctx, unsigned char latency) {
        auto& f = fake();
        std::lock_guard<std::mutex> lock(f.mutex);
        if (!f.context_of(ctx, "ftdi_set_latency_timer")) return -1;
        f.calls_.push_back("set_latency_timer(" + std::to_string(latency) + ")");
        return 0;
    }

    static int set_bitmode(ftdi_context* ctx, unsigned char bitmask, unsigned char mode) {
        auto& f = fake();
        std::lock_guard<std::mutex> lock(f.mutex);
        if (!f.context_of(ctx, "ftdi_set_bitmode")) return -1;
        char text[48];
        std::snprintf(text, sizeof text, "set_bitmode(%u,0x%02x)", bitmask, mode);
        f.calls_.push_back(text);
        return 0;
    }

    // Only recorded; bytes queued in the chip stay there.
    static int tcioflush(ftdi_context* ctx) {
        auto& f = fake();
        std::lock_guard<std::mutex> lock(f.mutex);
        if (!f.context_of(ctx, "ftdi_tcioflush")) return -1;
        f.calls_.push_back("tcioflush");
        return 0;
    }

    static int usb_close(ftdi_context* ctx) {
        auto& f = fake();
        std::lock_guard<std::mutex> lock(f.mutex);
        Context* c = f.context_of(ctx, "ftdi_usb_close");
        if (!c) return -3;
        f.calls_.push_back("usb_close");
        c->chip = nullptr;
        // Wakes a read waiting in the default mode, which ends its wait when it sees that the
        // context has no chip.
        f.cv.notify_all();
        return 0;
    }

    static ftdi_transfer_control* write_data_submit(ftdi_context* ctx, unsigned char* buf, int size) {
        auto& f = fake();
        std::lock_guard<std::mutex> lock(f.mutex);
        Context* c = f.context_of(ctx, "ftdi_write_data_submit");
        if (!c) return nullptr;
        // Counted before any check on the device, so submits() includes refused submissions on a
        // live context.
        ++f.n_submits;
        if (!c->chip) f.violations_.push_back("ftdi_write_data_submit on a closed device");
        if (f.failing_submits > 0) {
            --f.failing_submits;
            return nullptr;
        }
        if (!c->chip) return nullptr;
        // The due time is fixed now, so a later set_write_delay does not move writes already in
        // flight.
        auto* t = new Transfer{c, c->chip, buf, size, std::chrono::steady_clock::now() + f.write_delay};
        f.transfers.push_back(t);
        return reinterpret_cast<ftdi_transfer_control*>(t);
    }

    // Removes a transfer from the live list and hands its ownership to the caller, who must delete
    // it and must hold the mutex. The handle is only compared until it is found, so a stale one is
    // never dereferenced.
    static Transfer* take_transfer(FakeLibftdi& f, ftdi_transfer_control* tc, const char* call) {
        auto* t = reinterpret_cast<Transfer*>(tc);
        auto it = std::find(f.transfers.begin(), f.transfers.end(), t);
        if (it == f.transfers.end()) {
            f.violations_.push_back(std::string(call) + " on an unknown or finished transfer");
            return nullptr;
        }
        f.transfers.erase(it);
        return t;
    }

    static int transfer_data_done(ftdi_transfer_control* tc) {
        auto& f = fake();
        std::unique_lock<std::mutex> lock(f.mutex);
        ++f.n_done;
        auto* t = reinterpret_cast<Transfer*>(tc);
        // Looked up but left in the list during the wait below, so live_transfers() still counts
        // it until it completes.
        if (std::find(f.transfers.begin(), f.transfers.end(), t) == f.transfers.end()) {
            f.violations_.push_back("ftdi_transfer_data_done on an unknown or finished transfer");
            return -1;
        }
        // The USB transfer runs until it is due; nobody may free it meanwhile.
        while (std::chrono::steady_clock::now() < t->due && !t->chip->gone) f.cv.wait_until(lock, t->due);
        take_transfer(f, tc, "ftdi_transfer_data_done");
        int result = t->size;
        Board* board = nullptr;
        std::vector<uint8_t> bytes;
        // An injected failure comes before the unplugged check and is used up even if the chip is
        // gone. In both failing cases the caller's buffer is not read.
        if (f.completion_failure) {
            result = *f.completion_failure;
            f.completion_failure.reset();
        } else if (t->chip->gone) {
            result = -1;
        } else {
            bytes.assign(t->buf, t->buf + t->size);  // the caller's buffer is read here, not at submission
            board = t->chip->board;
            if (!board) t->chip->written_.insert(t->chip->written_.end(), bytes.begin(), bytes.end());
        }
        delete t;
        f.cv.notify_all();
        // The board is fed without the lock: add_device gave it this same mutex for its output and
        // a callback to unplug(), which locks it, so feeding under the lock could deadlock.
        lock.unlock();
        if (board && !bytes.empty()) board->feed(bytes);
        return result;
    }

    // Returns at once: neither the due time nor the timeval is waited for.
    static void transfer_data_cancel(ftdi_transfer_control* tc, timeval*) {
        auto& f = fake();
        std::lock_guard<std::mutex> lock(f.mutex);
        ++f.n_cancels;
        if (Transfer* t = take_transfer(f, tc, "ftdi_transfer_data_cancel")) delete t;
        f.cv.notify_all();
    }

    static int read_data(ftdi_context* ctx, unsigned char* buf, int size) {
        auto& f = fake();
        std::unique_lock<std::mutex> lock(f.mutex);
        Context* c = f.context_of(ctx, "ftdi_read_data");
        if (!c) return -1;
        ++f.n_reads;
        f.largest_read = std::max(f.largest_read, size);
        if (!c->chip) {
            f.violations_.push_back("ftdi_read_data on a closed device");
            return -3;
        }
        FakeFtdiChip& chip = *c->chip;
        // Injected results come first, one per read, even on an unplugged chip. The buffer and the
        // queued data are left untouched.
        if (!f.read_results.empty()) {
            int r = f.read_results.front();
            f.read_results.pop_front();
            return r;
        }
        if (size <= 0) return 0;
        if (!f.faithful) {
            auto deadline = std::chrono::steady_clock::now() + f.latency;
            // Ends as soon as there is data, a stream pattern, an unplug or a close, or when the
            // deadline passes. The conditions are checked again after each wake-up, since the
            // condition variable is shared with unrelated changes.
            while (!chip.gone && chip.in.bytes == 0 && chip.in.pattern.empty() && c->chip &&
                   f.cv.wait_until(lock, deadline) != std::cv_status::timeout) {
            }
            if (chip.gone) return -4;
            return static_cast<int>(chip.in.take(buf, static_cast<std::size_t>(size)));
        }
        // One USB transfer per latency window; the request ends only when
        // it is full or a window brings nothing.
        std::size_t total = 0;
        for (;;) {
            // Unlike the default mode, arriving data does not end the window; only its end or an
            // unplug does. At 100 bytes per 2 ms window, a request for 65536 bytes takes 656
            // windows, about 1.3 s.
            auto window_end = std::chrono::steady_clock::now() + f.latency;
            while (!chip.gone && f.cv.wait_until(lock, window_end) != std::cv_status::timeout) {
            }
            if (chip.gone) return -4;
            std::size_t got = chip.in.take(buf + total, static_cast<std::size_t>(size) - total);
            total += got;
            if (got == 0 || total == static_cast<std::size_t>(size)) return static_cast<int>(total);
        }
    }
};

namespace {

// Filled by position, so the order must follow the members of libftdi_seam::calls. Swapping two
// entries of the same type would compile and misroute calls.
const libftdi_seam::calls fake_table = {
    &FakeLibftdi::Api::new_context,       &FakeLibftdi::Api::free_context,
    &FakeLibftdi::Api::usb_find_all,      &FakeLibftdi::Api::usb_get_strings2,
    &FakeLibftdi::Api::list_free,         &FakeLibftdi::Api::usb_open_desc,
    &FakeLibftdi::Api::set_interface,     &FakeLibftdi::Api::set_latency_timer,
    &FakeLibftdi::Api::set_bitmode,       &FakeLibftdi::Api::tcioflush,
    &FakeLibftdi::Api::usb_close,         &FakeLibftdi::Api::write_data_submit,
    &FakeLibftdi::Api::transfer_data_done, &FakeLibftdi::Api::transfer_data_cancel,
    &FakeLibftdi::Api::read_data,
};

}  // namespace

// ---------------------------------------------------------------------------
// FakeFtdiChip

void FakeFtdiChip::inject(std::vector<uint8_t> bytes) {
    deliver(lib.mutex, lib.cv, [this]() -> FifoQueue& { return in; }, std::move(bytes));
}

void FakeFtdiChip::set_stream_source(std::vector<uint8_t> p) {
    std::lock_guard<std::mutex> lock(lib.mutex);
    in.pattern = std::move(p);
    // A new pattern starts from its first byte, wherever the old one had got to.
    in.pattern_pos = 0;
    lib.cv.notify_all();
}

// Wakes waiting reads, which then return -4, and waiting completions, which stop before their due
// time. Nothing sets the flag back.
void FakeFtdiChip::unplug() {
    std::lock_guard<std::mutex> lock(lib.mutex);
    gone = true;
    lib.cv.notify_all();
}

SIMBOARD_LOCKED_GETTER(FakeFtdiChip, lib.mutex, bool, unplugged, gone)
SIMBOARD_LOCKED_GETTER(FakeFtdiChip, lib.mutex, std::vector<uint8_t>, written, written_)
SIMBOARD_LOCKED_GETTER(FakeFtdiChip, lib.mutex, std::size_t, queued, in.bytes)

// ---------------------------------------------------------------------------
// FakeLibftdi

FakeLibftdi::FakeLibftdi() {
    // Thrown before anything is changed, so a refused second fake leaves the first one and its
    // table in place.
    if (active) throw std::logic_error("only one FakeLibftdi at a time");
    active = this;
    previous_table = &libftdi_seam::replace(fake_table);
}

FakeLibftdi::~FakeLibftdi() {
    // The seam is restored first, so that no new call enters through it while the objects below
    // are torn down.
    libftdi_seam::replace(*static_cast<const libftdi_seam::calls*>(previous_table));
    // Done before the mutex is taken, because the disconnect callback given in add_device is
    // unplug(), which locks it.
    for (auto& chip : chips)
        if (chip->board) chip->board->disconnect();
    std::lock_guard<std::mutex> lock(mutex);
    for (Transfer* t : transfers) delete t;
    for (Context* c : contexts) delete c;
    active = nullptr;
}

FakeFtdiChip& FakeLibftdi::add_device(FtdiInfo info, Board* board) {
    FakeFtdiChip* chip;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Uses new because the chip's constructor is private: FakeLibftdi is a friend,
        // std::make_unique is not.
        chips.push_back(std::unique_ptr<FakeFtdiChip>(new FakeFtdiChip(*this, std::move(info), board)));
        chip = chips.back().get();
    }
    // Connected after the lock is released, as the board receives the mutex itself. The callbacks
    // keep the raw chip pointer, which is why the destructor disconnects boards before the chips
    // go.
    if (board) connect_chip(*board, mutex, cv, [chip]() -> FifoQueue& { return chip->in; }, [chip] { chip->unplug(); });
    return *chip;
}

// Compares addresses only, so a freed handle can be checked without touching its memory. The
// caller must hold the mutex, since this may add a violation.
FakeLibftdi::Context* FakeLibftdi::context_of(void* ctx, const char* call) {
    auto* c = static_cast<Context*>(ctx);
    if (std::find(contexts.begin(), contexts.end(), c) == contexts.end()) {
        violations_.push_back(std::string(call) + " on an unknown or freed context");
        return nullptr;
    }
    return c;
}

// This setting holds until changed. The find, open, interface and completion failures each serve
// one call, and setting one again before use replaces it.
void FakeLibftdi::fail_new(bool fail) { set_locked(mutex, new_fails, fail); }
void FakeLibftdi::fail_find_all(int result, bool partial) {
    set_locked(mutex, find_all_failure, std::make_pair(result, partial));
}
void FakeLibftdi::fail_open(int result) { set_locked(mutex, open_failure, result); }
void FakeLibftdi::fail_set_interface(int result) { set_locked(mutex, interface_failure, result); }
// Sets the number of refusals still to come; it does not add to an earlier one.
void FakeLibftdi::fail_submits(int n) { set_locked(mutex, failing_submits, n); }
void FakeLibftdi::fail_completion(int result) { set_locked(mutex, completion_failure, result); }
void FakeLibftdi::set_write_delay(std::chrono::microseconds delay) { set_locked(mutex, write_delay, delay); }
// Results queue up here, so several calls prepare several reads in order.
void FakeLibftdi::inject_read_result(int result) {
    std::lock_guard<std::mutex> lock(mutex);
    read_results.push_back(result);
}
void FakeLibftdi::set_faithful(bool f) { set_locked(mutex, faithful, f); }
void FakeLibftdi::set_latency(std::chrono::microseconds l) { set_locked(mutex, latency, l); }

// Empties the call log only; counters and violations keep their values.
void FakeLibftdi::clear_calls() {
    std::lock_guard<std::mutex> lock(mutex);
    calls_.clear();
}
SIMBOARD_LOCKED_GETTER(FakeLibftdi, mutex, std::vector<std::string>, calls, calls_)
SIMBOARD_LOCKED_GETTER(FakeLibftdi, mutex, std::size_t, live_contexts, contexts.size())
SIMBOARD_LOCKED_GETTER(FakeLibftdi, mutex, std::size_t, live_list_nodes, list_nodes)
SIMBOARD_LOCKED_GETTER(FakeLibftdi, mutex, std::size_t, live_transfers, transfers.size())
SIMBOARD_LOCKED_GETTER(FakeLibftdi, mutex, std::size_t, submits, n_submits)
SIMBOARD_LOCKED_GETTER(FakeLibftdi, mutex, std::size_t, completions, n_done)
SIMBOARD_LOCKED_GETTER(FakeLibftdi, mutex, std::size_t, cancels, n_cancels)
SIMBOARD_LOCKED_GETTER(FakeLibftdi, mutex, std::size_t, read_calls, n_reads)
SIMBOARD_LOCKED_GETTER(FakeLibftdi, mutex, int, largest_read_request, largest_read)
SIMBOARD_LOCKED_GETTER(FakeLibftdi, mutex, std::vector<std::string>, violations, violations_)

bool FakeLibftdi::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
    return wait_polling(mutex, cv, pred, timeout);
}

}  // namespace simboard
