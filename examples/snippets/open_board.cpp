// The usual sequence of a libQel program: list the boards, open one, learn
// which records got no module, load the modules, use them, close.
//
//   open_board [serial port]   without a port: the first FTDI board
#include <qelbackend.h>
#include <qelmastermodule.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

int main(int argc, char** argv) try {
    // [open]
    QelBackend backend;                                   // or QelBackend("/tmp/qel-crash/", onLost)

    // 1. List: serial ports, then FTDI USB 3 ("D3XX"), then FTDI USB 2 ("LibFTDI")
    //    devices, and the names of the transports whose listing worked. The
    //    reference stays valid until the next listing.
    auto [devices, transports] = backend.getDevices();
    for (const auto& d : devices) std::cout << d.at("class") << " " << d.at("serialNumber") << "\n";

    // 2. Open, either the first FTDI board with a serial number ("" for any; USB 3
    //    before USB 2; serial ports are never chosen this way) ...
    std::error_code ec;
    std::string serial;
    if (argc < 2) {
        std::tie(ec, serial) = backend.open("", std::chrono::milliseconds(1000));
    } else {
        //  ... or any device by its description: a listed one (devices[0]), or a
        //  serial port that is not listed, such as the simulated board's.
        std::map<std::string, std::string> port{{"class", "Serial"}, {"name", argv[1]}};
        ec = backend.open(port, {{"baudrate", "3000000"}}, std::chrono::milliseconds(1000));
    }
    if (ec) {                  // ENODEV: no matching board; otherwise the transport's error
        std::cerr << "open failed: " << ec.message() << "\n";
        return 1;
    }

    // 3. Learn which records of the board's module tree got no module, and why.
    backend.setModuleLoadFailureCB([](uint32_t hwAddr, std::optional<std::string> kind,
                                      QelBackend::ModuleFailureReason reason, std::string message) {
        // reason: GENERIC_ERROR 0, UNKNOWN_TYPE 1, UNSUPPORTED_VERSION 2, NOT_PRESENT 4;
        // kind: the class chosen for the record, empty for an unknown type.
        std::cerr << "no module at " << hwAddr << ": " << message << "\n";
    });

    // 4. Load: reads the board's module tree (at QelBackend::MasterDefaultAddress,
    //    or from an image file with loadModules("image.bin")) and creates one
    //    module per record.
    backend.loadModules();

    // 5. Use the modules: the index in getModules() is a module's handle; entry 0
    //    is the master module, and a record that got no module keeps an empty slot.
    auto master = backend.getModules<QelMasterModule>().front();
    std::cout << "firmware tag: " << master->firmwareTag.c_str() << "\n";   // NUL-padded as the board has it
    // for (QelModule* tdc : backend.getModules<QelModule>()) ...

    // 6. Close (the destructor closes too): modules are destroyed from the last
    //    created to the first, the master last, then the link is closed.
    backend.close();
    // [/open]
} catch (const std::exception& e) {
    std::cerr << "stopped: " << e.what() << "\n";
    return 1;
}
