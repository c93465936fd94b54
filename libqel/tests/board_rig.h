#pragma once
// A backend on a simulated board whose image the test writes: the rig of the
// peripheral module tests. The image goes onto the board (so that type
// identifiers lie at their addresses) and into a file, and the modules are
// loaded from the file: every request the board logs during loadModules then
// comes from a module constructor.
//
//   BoardRig rig;                                  // in process
//   simboard::XadcModel xadc(rig.board(), 0x1000); // models: after the rig's sim, before its backend
//   rig.load({xadc.record()});
//   XADCModule& m = rig.module<XADCModule>();
//   EXPECT_TRUE(rig.loadRequests.empty());

#include "child_process.h"
#include "image_builder.h"
#include "qelbackend.h"
#include "sim_link.h"
#include "test_timeouts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace rigtest {

struct LoadFailure {
    uint32_t hwAddr;
    std::optional<std::string> kind;
    QelBackend::ModuleFailureReason reason;
    std::string message;
};

/// Holds the board only; the backend lives in BoardRig::Backend so that the
/// models a test declares between the two are destroyed after the backend.
class BoardRig {
public:
    explicit BoardRig(qeltest::Frontend frontend = qeltest::Frontend::InProcess) : sim(frontend) {}

    simboard::Board& board() { return sim.board(); }
    simboard::Bus& bus() { return sim.bus(); }

    qeltest::SimLink sim;
    qeltest::TempDir dir;
};

/// The backend of a BoardRig; declare it after the models.
class RigBackend {
public:
    explicit RigBackend(BoardRig& rig) : rig(rig) {
        backend.setModuleLoadFailureCB([this](uint32_t hwAddr, std::optional<std::string> kind,
                                              QelBackend::ModuleFailureReason reason, std::string message) {
            failures.push_back({hwAddr, std::move(kind), reason, std::move(message)});
        });
    }

    static constexpr uint32_t MASTER_ADDRESS = 0;

    /// Master record plus `records`, placed at 0 and loaded from a file;
    /// loadRequests gets the requests of the other records' constructors.
    void load(std::vector<simboard::Record> records) {
        simboard::Image img;
        img.records.push_back(simboard::master_record(1700000000u, 100000000u, false, "rig"));
        for (auto& r : records) img.records.push_back(std::move(r));
        img.place(rig.bus(), 0);
        const std::string file = rig.dir.path() + "image.bin";
        simboard::write_image_file(file, img.words());
        ASSERT_FALSE(backend.open(rig.sim.device(), {}, qel_test::answerTimeout));
        ASSERT_TRUE(rig.board().wait_idle());
        rig.board().clear_requests();
        backend.loadModules(file);
        // Less the master module's presence check at its own address.
        for (auto& r : rig.board().requests())
            if (r.address != MASTER_ADDRESS) loadRequests.push_back(std::move(r));
        rig.board().clear_requests();
    }

    /// The first module of type T; throws when none loaded.
    template <class T>
    T& module() {
        auto found = backend.getModules<T>();
        if (found.empty()) throw std::runtime_error("module not loaded");
        return *found.front();
    }

    BoardRig& rig;
    QelBackend backend;
    std::vector<LoadFailure> failures;
    std::vector<simboard::Request> loadRequests;
};

}  // namespace rigtest
