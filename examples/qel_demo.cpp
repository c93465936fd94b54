// Opens a board with QelBackend, loads its modules and prints what the
// board's firmware says about itself and the module tree: per record its
// type identifier, version, bus address and size, then the module made for
// it (class name and handle) or why none could be made. Then it prints the
// first 16 bytes of the board's I2C EEPROM, the oscillator's frequency and
// regulator A's readings from the power controller, reads the FPGA's temperature and
// VCC_INT from the system monitor, starts a 1 MHz output on channel 0 of
// the pulse outputs, and sets the thresholds of inputs 0 and 1 (0.25 V and
// 0.5 V) and reads them back, then searches the thresholds of inputs 0 and
// 1 automatically (with the counter module) and prints them, when the board
// has these modules.
//
//   qel_demo <serial device path>        e.g. the simulated board's pty
//   qel_demo --serial <serial number>    an FTDI USB board ("" for any)
//
// Set LIBQEL_LOG_LEVEL=2 to see libQel's own lines as well.
// Exits with 0 when the board opened and its module tree was read, with 1
// otherwise (records without a module do not count as a failure).

#include <iic/PMIC_IRPS5401.h>
#include <iic/iicmemory.h>
#include <iic/oscillator_LMK61E2.h>
#include <pwmmodule.h>
#include <qelbackend.h>
#include <qelcountermodule.h>
#include <qelmastermodule.h>
#include <qelsoftwaremodule.h>
#include <bitstreamupdater/S25FL064L.h>
#include <bitstreamupdater/S25FLxxxSxxxxxx0.h>
#include <bitstreamupdater/bitstreamupdatermodule_v4.h>
#include <virtual/programmableThreshold.h>
#include <xadcmodule.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <sstream>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

struct Failure {
    uint32_t hwAddr;
    std::optional<std::string> kind;
    QelBackend::ModuleFailureReason reason;
    std::string message;
};

const char* reasonText(QelBackend::ModuleFailureReason reason) {
    switch (reason) {
        case QelBackend::UNKNOWN_TYPE: return "unknown type";
        case QelBackend::UNSUPPORTED_VERSION: return "unsupported version";
        case QelBackend::NOT_PRESENT: return "not present";
        case QelBackend::GENERIC_ERROR: break;
    }
    return "error";
}

std::string utcTime(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    char text[64] = "?";
    if (gmtime_r(&seconds, &tm)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

// Walks the records in the loader's order (pre-order, the master's own
// children left out), so that each record meets its handle, and the failure
// reports, which came in the same order, meet their records.
class TreePrinter {
public:
    TreePrinter(const QelBackend& backend, std::deque<Failure> failures)
        : modules(backend.getModules()), failures(std::move(failures)) {}

    void print(const QelMasterModule& master) {
        std::printf("  %-28s %-10s %-10s %-10s %s\n", "type identifier", "version", "address", "size", "module");
        line(*master.nodes.at(0), 0);
        for (std::size_t i = 1; i < master.nodes.size(); ++i) walk(*master.nodes[i], 0);
    }

    std::size_t loaded = 0, failed = 0;

private:
    void walk(const QelSoftwareModule::Node& node, int depth) {
        line(node, depth);
        for (const auto& child : node.children) walk(*child, depth + 1);
    }

    void line(const QelSoftwareModule::Node& node, int depth) {
        const std::size_t h = handle++;
        std::string what;
        if (h < modules.size() && modules[h]) {
            what = std::string(modules[h]->name()) + " (handle " + std::to_string(h) + ")";
            ++loaded;
        } else if (!failures.empty()) {
            const Failure f = failures.front();
            failures.pop_front();
            what = std::string("no module: ") + reasonText(f.reason) + " - " + f.message;
            if (f.kind) what += " [" + *f.kind + "]";
            ++failed;
        } else {
            what = "not loaded";
        }
        char tid[32];
        std::snprintf(tid, sizeof tid, "%*s0x%08x", 2 * depth, "", node.tid);
        char addr[16];
        std::snprintf(addr, sizeof addr, "0x%08x", node.hwAddr);
        std::printf("  %-28s %-10s %-10s %-10u %s\n", tid, node.version.to_string().c_str(), addr, node.size,
                    what.c_str());
    }

    const std::vector<std::unique_ptr<QelSoftwareModule>>& modules;
    std::deque<Failure> failures;
    std::size_t handle = 0;
};

const char* flashClass(BitstreamUpdaterModule_v4& flash) {
    if (dynamic_cast<SPIMemory::S25FL064L*>(&flash)) return "SPIMemory::S25FL064L";
    if (dynamic_cast<SPIMemory::S25FLxxxSxxxxxx0*>(&flash)) return "SPIMemory::S25FLxxxSxxxxxx0";
    return "BitstreamUpdaterModule_v4 (generic memory)";
}

// Prints the flash's class, sizes and protection, writes a small raw image
// at its start address, reads it back and compares.
bool flashDemo(BitstreamUpdaterModule_v4& flash) {
    std::printf("flash updater:         %s\n", flashClass(flash));
    std::printf("flash sizes:           %zu bytes, pages %zu, sectors %zu, blocks %zu\n", flash.memorySize,
                flash.pageSize, flash.sectorSize, flash.blockSize);
    try {
        const auto [first, second] = flash.getProtectedRegion();
        if (first == second)
            std::printf("flash protection:      none\n");
        else
            std::printf("flash protection:      [0x%08x, 0x%08x)\n", first, second);
    } catch (const std::exception& e) {
        std::printf("flash protection:      %s\n", e.what());
    }
    std::string image(1000, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + 3);
    std::istringstream in(image);
    const bool failed = flash.write(in, BitstreamUpdaterModule::fileFormat::BIN);
    const std::vector<uint8_t> back = flash.read(flash.startAddress, image.size());
    const bool same = !failed && std::equal(back.begin(), back.end(), image.begin(), image.end(),
                                            [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
    std::printf("flash image write:     %zu bytes at 0x%08x, read back %s\n", image.size(), flash.startAddress,
                same ? "identical" : "DIFFERENT");
    return same;
}

}  // namespace

int main(int argc, char** argv) {
    const bool bySerial = argc == 3 && std::string(argv[1]) == "--serial";
    if (argc != 2 && !bySerial) {
        std::fprintf(stderr, "usage: %s <serial device path>\n       %s --serial <serial number>\n", argv[0],
                     argv[0]);
        return 2;
    }

    std::printf("%s\n", QelBackend::buildInfo().c_str());
    try {
        QelBackend backend("", [] { std::printf("connection with the board lost\n"); });

        std::error_code ec;
        if (bySerial) {
            std::string serial;
            std::tie(ec, serial) = backend.open(argv[2], std::chrono::milliseconds(1000));
            std::printf("open board with serial number \"%s\": %s\n", serial.c_str(),
                        ec ? ec.message().c_str() : "ok");
        } else {
            // Pseudo-terminals are not among the listed serial ports: the
            // description is written by hand.
            ec = backend.open({{"class", "Serial"}, {"name", argv[1]}}, {}, std::chrono::milliseconds(1000));
            std::printf("open %s: %s\n", argv[1], ec ? ec.message().c_str() : "ok");
        }
        if (ec) return 1;

        std::deque<Failure> failures;
        backend.setModuleLoadFailureCB([&failures](uint32_t hwAddr, std::optional<std::string> kind,
                                                   QelBackend::ModuleFailureReason reason, std::string message) {
            failures.push_back({hwAddr, std::move(kind), reason, std::move(message)});
        });
        backend.loadModules();

        const auto masters = backend.getModules<QelMasterModule>();
        if (masters.empty()) {
            std::printf("no master module\n");
            return 1;
        }
        const QelMasterModule& master = *masters.front();
        std::string tag = master.firmwareTag;
        while (!tag.empty() && tag.back() == '\0') tag.pop_back();
        std::printf("firmware compile time: %s\n", utcTime(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                                                master.compileTime))
                                                        .c_str());
        std::printf("firmware tag:          %s\n", tag.empty() ? "(none)" : tag.c_str());
        std::printf("bus frequency:         %.6f MHz\n", master.axiFrequency / 1e6);
        std::printf("recovery firmware:     %s\n", master.recovery ? "YES" : "no");

        std::printf("module tree:\n");
        TreePrinter printer(backend, std::move(failures));
        printer.print(master);
        std::printf("%zu modules loaded, %zu records without a module\n", printer.loaded, printer.failed);

        for (IICMemory* eeprom : backend.getModules<IICMemory>()) {
            auto [readEc, bytes] = eeprom->read(0, 16);
            std::printf("EEPROM @ I2C 0x%02x (%u bytes): ", eeprom->hwAddr & 0xFFFF, eeprom->size());
            if (readEc) {
                std::printf("read failed: %s\n", readEc.message().c_str());
                continue;
            }
            std::string text;
            for (uint8_t b : *bytes) {
                std::printf("%02x ", b);
                text += std::isprint(b) ? static_cast<char>(b) : '.';
            }
            std::printf(" \"%s\"\n", text.c_str());
        }
        for (IIC_LMK61E2* lmk : backend.getModules<IIC_LMK61E2>())
            std::printf("oscillator @ I2C 0x%02x:  %.6f MHz\n", lmk->hwAddr & 0xFFFF, lmk->getFrequency() / 1e6);
        for (IIC_IRPS5401* pmic : backend.getModules<IIC_IRPS5401>()) {
            const auto r = pmic->getReadings(IIC_IRPS5401::A);
            std::printf("regulator A in:        %.3f V, %.3f A, %.3f W\n", r.in.V, r.in.I, r.in.P);
            std::printf("regulator A out:       %.3f V, %.3f A, %.3f W\n", r.out.V, r.out.I, r.out.P);
        }
        for (XADCModule* xadc : backend.getModules<XADCModule>()) {
            std::printf("FPGA temperature:      %.2f degC\n", xadc->getTemperature(XADCModule::CURRENT));
            std::printf("VCC_INT:               %.3f V\n", xadc->read(XADCModule::VCC_INT));
        }
        for (PWMModule* pwm : backend.getModules<PWMModule>()) {
            const auto [hz, duty] = pwm->setFrequency(0, 1e6, 0.5);
            std::printf("pulse output 0:        %.3f MHz, duty cycle %.2f, started\n", hz / 1e6, duty);
        }
        for (ProgrammableThreshold* thresholds : backend.getModules<ProgrammableThreshold>()) {
            for (uint16_t input : {0, 1}) {
                const double volts = 0.25 * (input + 1);
                const std::error_code setEc = thresholds->setVoltage(input, volts);
                const auto [getEc, back] = thresholds->getVoltage(input);
                std::printf("threshold of input %u:  set %.3f V (%s), reads %.6f V\n", input, volts,
                            setEc ? setEc.message().c_str() : "ok", getEc ? 0.0 : back);
            }
            if (backend.getModules<QelCounterModule>().empty()) continue;
            for (auto& found : thresholds->autoThreshold(std::vector<uint16_t>{0, 1})) {
                const auto [input, searchEc, volts] = found.get();
                std::printf("threshold search %u:    %s, %.3f V\n", input,
                            searchEc ? searchEc.message().c_str() : "found", volts);
            }
        }

        bool flashOk = true;
        for (BitstreamUpdaterModule_v4* flash : backend.getModules<BitstreamUpdaterModule_v4>())
            flashOk = flashDemo(*flash) && flashOk;

        backend.close();
        std::printf("closed\n");
        if (!flashOk) return 1;
    } catch (const std::exception& e) {
        std::printf("failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
