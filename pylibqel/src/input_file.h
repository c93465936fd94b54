#pragma once
// The files the binding opens for the library by path: SI5338 register files
// and flash images. Plain C++ without Python.

#include <istream>
#include <memory>
#include <string>

namespace pylibqel {

/// `path` opened for reading, in binary mode, as a stream for the library.
/// `what` names the file in errors ("register file", "image file").
///
/// Only a regular file is handed on; everything else is refused before a
/// byte is read, with an exception whose text names the file and the reason:
/// - std::system_error (generic category) "Unable to open <what> <path>: "
///   followed by the system's text, for a file that cannot be opened
///   (missing, no permission, ...) and for a folder ("Is a directory");
/// - std::runtime_error "Unable to open <what> <path>: not a regular file
///   (<kind>)" for a FIFO, a device or a socket: a FIFO without a writer
///   would block the open for ever, a device such as /dev/zero never ends.
/// The open itself never waits, and the checks are made on the opened file,
/// so a path that is replaced meanwhile gains nothing.
std::unique_ptr<std::istream> openInputFile(const std::string& path, const char* what);

}  // namespace pylibqel
