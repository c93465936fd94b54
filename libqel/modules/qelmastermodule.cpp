#include "modules/qelmastermodule.h"

#include "qelexceptions.h"
#include "qellogging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::vector<uint32_t> readImageFile(const std::string& filename) {
    const int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        throw std::system_error(error, std::generic_category(), "Unable to open master module file " + filename);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    auto readFailed = [&filename](int error) {
        return std::system_error(error, std::generic_category(), "Unable to read master module file " + filename);
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw readFailed(errno);

    // Read to the end rather than trusting the size: files may grow, shrink
    // or report no size at all.
    std::vector<unsigned char> bytes;
    bytes.reserve(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
    unsigned char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw readFailed(errno);
        }
        if (got == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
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
    const std::vector<uint32_t> words = readImageFile(filename);
    if (words.empty()) throw incomplete_mastermodule_data();  // no first word to check
    if (words.front() != TID) throw BadMagicException(0, words.front());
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
