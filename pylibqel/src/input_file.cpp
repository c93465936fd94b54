#include "input_file.h"

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace pylibqel {

namespace {

// A stream that owns its file descriptor (the buffer closes it).
class FileStream : public std::istream {
public:
    explicit FileStream(int fd) : std::istream(nullptr), buffer(fd, std::ios::in | std::ios::binary) {
        rdbuf(&buffer);
    }
    bool isOpen() const { return buffer.is_open(); }

private:
    __gnu_cxx::stdio_filebuf<char> buffer;
};

const char* kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "of an unknown kind";
}

}  // namespace

std::unique_ptr<std::istream> openInputFile(const std::string& path, const char* what) {
    const std::string context = std::string("Unable to open ") + what + " " + path;
    // Non-blocking: opening a FIFO waits for a writer otherwise.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), context);

    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};

    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), context);
    if (S_ISDIR(st.st_mode)) throw std::system_error(EISDIR, std::generic_category(), context);
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(context + ": not a regular file (" + kindOf(st.st_mode) + ")");
    // Reads of a regular file never wait; the flag goes all the same.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), context);

    auto stream = std::make_unique<FileStream>(fd);
    if (!stream->isOpen()) throw std::runtime_error(context);
    closer.fd = -1;  // the stream owns it now
    return stream;
}

}  // namespace pylibqel
