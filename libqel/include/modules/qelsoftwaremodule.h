#pragma once
// Base of every module driver: the record of the board's module tree it
// drives, the shared link and the backend, the identity checks, and blocking
// register access.
//
// Writing a module class:
// - Derive from QelSoftwareModule and give the class
//     static constexpr uint32_t TID = 0x...;      // the type identifier it drives
//     static constexpr char NAME[] = "...";       // its display name
//   with name() returning NAME and typeID() returning TID.
// - Its constructor takes the factory's arguments
//     (Vorn& vorn, uint32_t instance, QelBackend& backend,
//      QelSoftwareModule* const parent, std::shared_ptr<const Node> node)
//   and first runs the base constructor with the Version the class is written
//   for; then it reads its metadata and registers and calls checkTypeID() and,
//   where the hardware allows it, checkPresence().
// - A constructor that throws must leave neither a running thread nor a
//   callback registered on Vorn behind: the loader reports the failure and
//   goes on with the next record while the link stays open. Start threads
//   and register callbacks last, or guard them so that unwinding stops and
//   removes them.
// - The destructor stops what the module enabled on the board, removes the
//   callbacks it registered (no invocation of them runs or is still running
//   afterwards) and joins its threads; it never throws.
// - Callbacks that run on libvorn's threads catch every exception (letting
//   abi::__forced_unwind pass) and log it, and make no blocking bus transfer
//   on the reader thread, which also delivers the answers.

#include "qel_export.h"
#include "vorn.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QelBackend;

class QEL_EXPORT QelSoftwareModule {
public:
    /// A hardware or software version: major (8 bits), minor and revision
    /// (12 bits each in the board's version word).
    struct QEL_EXPORT Version {
        uint8_t major = 0;
        uint16_t minor = 0;
        uint16_t revision = 0;

        constexpr Version() = default;
        constexpr Version(uint8_t major, uint16_t minor, uint16_t revision)
            : major(major), minor(minor), revision(revision) {}
        /// Decodes a version word: major in bits 31..24, minor in 23..12,
        /// revision in 11..0.
        static constexpr Version fromWord(uint32_t word) {
            return Version(static_cast<uint8_t>(word >> 24), static_cast<uint16_t>((word >> 12) & 0xFFF),
                           static_cast<uint16_t>(word & 0xFFF));
        }
        /// "v" major "." minor "." revision, in decimal: "v3.2.5".
        std::string to_string() const;

        friend constexpr bool operator==(const Version&, const Version&) = default;
    };

    /// One record of the board's module tree; built by the image parser,
    /// then shared and never changed.
    struct QEL_EXPORT Node {
        /// The metadata value that stands for "no module" where a metadata
        /// word holds a module handle.
        static constexpr uint32_t NULLALIAS = 0xFFFFFFFF;

        uint32_t tid;
        Version version;
        uint32_t hwAddr;
        uint32_t size;
        std::vector<uint32_t> metadata;
        std::vector<std::shared_ptr<Node>> children;

        Node(uint32_t tid, uint32_t versionWord, uint32_t hwAddr, uint32_t size);

        /// Metadata word i; a missing word logs an error line and throws
        /// std::out_of_range.
        uint32_t getMetadata(std::size_t i) const;
        /// `count` characters from metadata words `first` on, four a word,
        /// most significant byte first, NUL bytes kept. Missing words: two
        /// error lines and std::out_of_range.
        std::string getMetadataString(std::size_t first, std::size_t count) const;
    };

    QelSoftwareModule(const QelSoftwareModule&) = delete;
    QelSoftwareModule& operator=(const QelSoftwareModule&) = delete;

    /// The class's NAME.
    virtual const char* name() const = 0;
    /// The class's TID.
    virtual uint32_t typeID() const = 0;
    virtual ~QelSoftwareModule();

    /// The module factory: builds the module class whose TID matches the
    /// record's type identifier and puts that class's NAME into `kind`
    /// (kept when the constructor throws). Unknown identifier:
    /// unknown_typeid.
    static std::unique_ptr<QelSoftwareModule> create(Vorn& vorn, uint32_t instance, QelBackend& backend,
                                                     QelSoftwareModule* const parent,
                                                     std::shared_ptr<const Node> node,
                                                     std::optional<std::string>& kind);

protected:
    /// Binds the module to its record. A hardware major version other than
    /// `software`'s is logged (two error lines); construction goes on.
    /// Throws std::invalid_argument for a null node.
    QelSoftwareModule(Vorn& vorn, uint32_t instance, QelBackend& backend, QelSoftwareModule* const parent,
                      std::shared_ptr<const Node> node, Version software);

    /// True when the word at hwAddr equals typeID(); otherwise an error line
    /// and false. Read errors propagate as the register helpers throw them.
    virtual bool isPresent();
    /// not_present when isPresent() is false.
    void checkPresence();
    /// BadMagicException(hwAddr, 0), after an error line, when the record's
    /// type identifier is not typeID().
    void checkTypeID();

    // Blocking register access at full bus addresses (hwAddr + offset). A
    // request dropped because the link closed or was lost throws
    // mme_defs::device_disconnected without a log line; a transfer error is
    // logged and becomes CommunicationException(address, 1, code); an answer
    // with fewer words than asked is logged and becomes
    // CommunicationException(address, 2, {bytes received, bytes requested}).
    // Safe from several threads at once.

    /// One word.
    static uint32_t readWord(Vorn& vorn, uint32_t address);
    /// One word; a slave or decode error from the bus returns `fallback`
    /// silently (time-outs and other errors still throw).
    static uint32_t readWord(Vorn& vorn, uint32_t address, uint32_t fallback);
    /// `count` words (1 .. 0x1FFFFF; others: std::invalid_argument from Vorn).
    static std::unique_ptr<std::vector<uint32_t>> read(Vorn& vorn, uint32_t address, uint32_t count);
    /// One word.
    static void writeWord(Vorn& vorn, uint32_t address, uint32_t value);

public:
    /// Bus address of the module's registers (refers into the node).
    const uint32_t& hwAddr;

protected:
    /// The version the class is written for.
    Version softwareVersion;

public:
    /// The record's hardware version (refers into the node).
    const Version& hardwareVersion;

protected:
    /// Number of this module among those of its type identifier.
    uint32_t instance;
    Vorn& vorn;
    QelBackend& backend;
    /// The module of the parent record; null for top-level and orphaned
    /// records.
    QelSoftwareModule* parent;
    /// Keeps the record, and with it hwAddr and hardwareVersion, alive.
    std::shared_ptr<const Node> node;

    friend class QelBackend;

private:
    static std::vector<uint32_t> readWordInternal(Vorn& vorn, uint32_t address, uint32_t count, bool allowFallback,
                                                  uint32_t fallback);
};
