#include "modules/qelmastermodule.h"

#include "qelexceptions.h"
#include "qellogging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace {

using Node = QelSoftwareModule::Node;

// Deepest list nesting accepted (the top-level list is level 1). The parser
// and the backend's loader recurse once per level.
constexpr uint32_t maxNesting = 64;

// Header words of a record before its metadata.
constexpr std::size_t headerWords = 7;

std::string treeMark(uint32_t depth, bool more) {
    std::string mark;
    for (uint32_t i = 1; i < depth; ++i) mark += "\u2502  ";
    mark += more ? "\u251c\u2500" : "\u2514\u2500";
    return mark;
}

// Parses one list from `position` and leaves `position` just past the list's
// ending zero word. Every bound is compared as a count of remaining words, so
// no record field can move a pointer past `end`.
void parse_mastermodule(const uint32_t*& position, const uint32_t* end, std::vector<std::shared_ptr<Node>>& list,
                        uint32_t& depth) {
    ++depth;
    if (position == end) throw incomplete_mastermodule_data();
    if (*position == 0) {
        ++position;
        --depth;
        return;
    }
    if (depth > maxNesting) throw incomplete_mastermodule_data();
    for (;;) {
        const uint32_t* s = position;
        const std::size_t remaining = static_cast<std::size_t>(end - s);
        // The header and at least one word after it.
        if (remaining < headerWords + 1) throw incomplete_mastermodule_data();
        const uint32_t n = s[4];
        // Header, metadata and one word after them (without wrap-around).
        if (uint64_t{n} > remaining - (headerWords + 1)) throw incomplete_mastermodule_data();

        auto node = std::make_shared<Node>(s[0], s[1], s[2], s[3]);
        list.push_back(node);
        position = s + headerWords;
        node->metadata.assign(position, position + n);
        position += n;

        if (libqelLog::detail::enabled(spdlog::level::trace)) {
            // The word after the child list's first one: a sibling or child
            // follows when it lies within the image and is not 0.
            const bool more = static_cast<std::size_t>(end - position) > 1 && position[1] != 0;
            QEL_LOG_TRACE("{:s} NODE: TID: 0x{:08x} - hwAddr: 0x{:08x} - Size: {:d} bytes", treeMark(depth, more),
                          node->tid, node->hwAddr, node->size);
        }

        parse_mastermodule(position, end, node->children, depth);

        if (position == end) throw incomplete_mastermodule_data();
        if (*position == 0) {
            ++position;
            --depth;
            return;
        }
    }
}

const std::shared_ptr<Node>& firstNode(const std::vector<std::shared_ptr<Node>>& nodes) {
    if (nodes.empty() || !nodes.front()) throw incomplete_mastermodule_data();
    return nodes.front();
}

std::string parseFwTAG(const Node& node) {
    if (node.metadata.size() < 4) {
        QEL_LOG_DEBUG("Master module does not support fw tag");
        return {};
    }
    const uint32_t m = node.metadata[3];
    if (m == 0) return {};
    // The count comes from the board: check that its words exist before the
    // tag is allocated.
    if (m > node.metadata.size() - 4) {
        try {
            node.getMetadata(node.metadata.size());
        } catch (const std::out_of_range&) {
        }
        QEL_LOG_ERROR("Error while parsing firmware tag");
        return {};
    }
    return node.getMetadataString(4, std::size_t{m} * 4);
}

// The largest image file accepted: the master record's size word, a 32-bit
// count of bytes, is what bounds an image (the board's image is read by it),
// so no image is longer than 2^32 - 1 bytes = 4 GiB - 1. Anything longer is
// refused before it is read.
constexpr uint64_t maxImageFileBytes = 0xFFFFFFFFu;

// Reads an image file: only a regular file of at most maxImageFileBytes,
// whose first word is the master module's type identifier (checked before
// the rest is read). A FIFO without a writer would block the open for ever
// and a device such as /dev/zero never ends: both are refused before the
// open, and once more on the opened file (the path may have changed).
std::vector<uint32_t> readImageFile(const std::string& filename) {
    const auto openFailed = [&filename](int error) {
        return std::system_error(error, std::generic_category(), "Unable to open master module file " + filename);
    };
    const auto readFailed = [&filename](int error) {
        return std::system_error(error, std::generic_category(), "Unable to read master module file " + filename);
    };
    const auto checkFile = [&](const struct stat& st) {
        if (S_ISDIR(st.st_mode)) throw openFailed(EISDIR);
        if (!S_ISREG(st.st_mode)) throw openFailed(EINVAL);
        if (static_cast<uint64_t>(st.st_size) > maxImageFileBytes) throw openFailed(EFBIG);
    };

    struct stat st {};
    if (::stat(filename.c_str(), &st) != 0) throw openFailed(errno);
    checkFile(st);
    // Should the path have turned into a FIFO since, the open does not wait
    // for a writer; the check of the opened file refuses it.
    const int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw openFailed(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &st) != 0) throw readFailed(errno);
    checkFile(st);

    // Fills `into` from the file up to its size or the end of the file;
    // returns the bytes read.
    const auto readSome = [&](unsigned char* into, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t got = ::read(fd, into + done, size - done);
            if (got < 0) {
                if (errno == EINTR) continue;
                throw readFailed(errno);
            }
            if (got == 0) break;
            done += static_cast<std::size_t>(got);
        }
        return done;
    };

    // The first word alone: a file that is no image fails before the rest
    // is read.
    std::vector<unsigned char> bytes(4);
    bytes.resize(readSome(bytes.data(), 4));
    if (bytes.size() == 4) {
        uint32_t first = 0;
        std::memcpy(&first, bytes.data(), 4);
        if (first != QelMasterModule::TID) throw BadMagicException(0, first);
    }

    // Read to the end rather than trusting the size: files may grow, shrink
    // or report no size at all; the bound holds for what is read.
    if (bytes.size() == 4) {
        bytes.reserve(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), maxImageFileBytes));
        unsigned char chunk[65536];
        for (;;) {
            const std::size_t got = readSome(chunk, sizeof chunk);
            if (got == 0) break;
            if (bytes.size() + got > maxImageFileBytes) throw readFailed(EFBIG);
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
    }

    if (bytes.size() % 4 != 0) QEL_LOG_WARN("Binary file truncated (not multiple of 4 bytes)");
    std::vector<uint32_t> words(bytes.size() / 4);
    if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

}  // namespace

std::unique_ptr<QelMasterModule> QelMasterModule::create(Vorn& vorn, QelBackend& backend,
                                                         const std::vector<uint32_t>& words) {
    std::vector<std::shared_ptr<Node>> list;
    const uint32_t* position = words.data();
    uint32_t depth = 0;
    parse_mastermodule(position, words.data() + words.size(), list, depth);
    // A first word of 0 is an empty image: there is no master record.
    if (list.empty()) throw incomplete_mastermodule_data();
    return std::make_unique<QelMasterModule>(vorn, 0, backend, std::move(list));
}

std::unique_ptr<QelMasterModule> QelMasterModule::create(Vorn& vorn, QelBackend& backend, std::string filename) {
    // The first word is checked while the file is read.
    const std::vector<uint32_t> words = readImageFile(filename);
    if (words.empty()) throw incomplete_mastermodule_data();  // no first word to check
    return create(vorn, backend, words);
}

std::unique_ptr<QelMasterModule> QelMasterModule::create(Vorn& vorn, QelBackend& backend, uint32_t address) {
    const uint32_t size = readWord(vorn, address + 12);
    if (size < 4) throw std::invalid_argument("MasterModule size is 0");
    const uint32_t count = size / 4;
    QEL_LOG_TRACE("Master module size = 0x{:08x} = {:d}", count, count);
    // A count beyond what one request can carry is refused by Vorn::read
    // (std::invalid_argument) before anything is sent.
    const std::unique_ptr<std::vector<uint32_t>> words = read(vorn, address, count);
    return create(vorn, backend, *words);
}

QelMasterModule::QelMasterModule(Vorn& vorn, uint32_t instance, QelBackend& backend,
                                 std::vector<std::shared_ptr<Node>> nodes)
    : QelSoftwareModule(vorn, instance, backend, nullptr, firstNode(nodes), Version(3, 0, 0)),
      nodes(std::move(nodes)),
      recovery(node->getMetadata(2) != 0),
      axiFrequency(node->getMetadata(1)),
      // In 64 bits: seconds up to 2^32 - 1 times 10^9 overflow 32.
      compileTime(std::chrono::nanoseconds(static_cast<int64_t>(node->getMetadata(0)) * 1'000'000'000)),
      firmwareTag(parseFwTAG(*node)) {
    checkPresence();
    checkTypeID();
    QEL_LOG_DEBUG("Master Module initialized");
}

const char* QelMasterModule::name() const {
    return NAME;
}

uint32_t QelMasterModule::typeID() const {
    return TID;
}
