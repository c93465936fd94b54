#pragma once
// The rig of the file-acquisition tests: the time-tag module on the
// simulated board (in process), a temporary directory, and readers of the
// files written there.
//
//   FilesRig r({.grace = 300ms});
//   r.rig.ttm.set_stream({.rate = 1e5});
//   r.load();
//   TTMFileAcquisition files(r.module(), r.link());   // after load
//   files.start(r.options("run.bin"));
//   ... files.stop(false) ...
//   const auto file = r.binary("run.bin");

#include "modules/ttmfileacquisition.h"

#include "child_process.h"
#include "ttm_files_read.h"
#include "ttm_rig.h"
#include "vorn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace filestest {

using namespace std::chrono_literals;
using ttmtest::Meas;
using ttmtest::TTMModel;
using ttmtest::TTMRig;
using Files = TTMFileAcquisition;
using Writer = TTMModule::file_writer;

/// `have` is the start of `want`.
inline bool isPrefix(const std::vector<Meas>& have, const std::vector<Meas>& want) {
    return have.size() <= want.size() && std::equal(have.begin(), have.end(), want.begin());
}

inline std::string firstDifference(const std::vector<Meas>& got, const std::vector<Meas>& want) {
    for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        if (!(got[i] == want[i]))
            return "at " + std::to_string(i) + ": got " + ttmfiles::describe(got[i]) + " want " +
                   ttmfiles::describe(want[i]);
    return "sizes " + std::to_string(got.size()) + " vs " + std::to_string(want.size());
}

struct RigOptions {
    TTMModel::Config config{};
    /// How long a disabled acquisition waits for its END OF STREAM before
    /// the worker ends it; tests that hold the stream open make it long.
    std::chrono::milliseconds grace = 2000ms;
};

/// Member order: the rig goes first, and with it the module, whose data
/// callback may still hold the stop callback; the stop count and the
/// directory outlive it. A test declares its TTMFileAcquisition after the
/// rig, so that it is gone before the module.
class FilesRig {
public:
    explicit FilesRig(RigOptions o = {}) : rig(o.config, {}, ttmtest::testTimings(o.grace)) {
        Files::setWaitSliceForTest(10ms);
    }
    ~FilesRig() { Files::setWaitSliceForTest(0ms); }

    void load() {
        rig.load();
        ASSERT_TRUE(rig.loaded());
    }
    TTMModule& module() { return rig.module(); }
    std::shared_ptr<Vorn> link() { return rig.backend.getVornHandler(); }

    std::string path(const std::string& name) const { return dir.path() + name; }

    /// Binary, one file without limits, stop callback counting into `stops`.
    Files::Options options(const std::string& name) {
        Files::Options o;
        o.filename_base = path(name);
        o.format = Writer::BINARY;
        o.stop_callback = [this] { stops.fetch_add(1); };
        return o;
    }

    std::optional<std::string> bytes(const std::string& name) const { return qeltest::readFile(path(name)); }

    /// A binary file read back (nullopt, with a failure, when it is missing
    /// or does not fit the layout).
    std::optional<ttmfiles::BinaryFile> binary(const std::string& name) const {
        const auto b = bytes(name);
        if (!b) {
            ADD_FAILURE() << "missing " << name;
            return std::nullopt;
        }
        return ttmfiles::parseBinary(*b);
    }

    /// The records the board sent since the last clear.
    std::vector<Meas> sent() const { return ttmtest::records(rig.ttm.sent()); }

    /// Nothing is stuck: a new acquisition into `name` starts, records what
    /// the board sends and is finalized by stop. Call from the test's body
    /// (fatal assertions return from here only).
    void expectCleanAcquisition(Files& files, const std::string& name) {
        rig.ttm.clear_sent();
        files.start(options(name));
        ASSERT_TRUE(rig.ttm.wait_sent(300));
        EXPECT_EQ(files.stop(false), Files::StopResult::finalized);
        const auto file = binary(name);
        ASSERT_TRUE(file);
        EXPECT_TRUE(file->records == sent()) << firstDifference(file->records, sent());
    }

    qeltest::TempDir dir;
    std::atomic<int> stops{0};
    TTMRig rig;
};

}  // namespace filestest
