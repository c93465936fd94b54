#pragma once
// Programs and libraries the build puts next to the tests, found from the
// running test executable. The tests name them by a path relative to the
// executable's folder, never by the build folder's absolute path: a
// compiled-in absolute path would make each clone of the project compile
// the tests anew (the build cache keys on it).
//
// Header only, on the include path of every C++ test (qel_add_tests).

#include <filesystem>
#include <string>

namespace qel_test {

/// `relative`, taken from the folder of the running executable.
inline std::string besideExecutable(const std::string& relative) {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path() / relative).lexically_normal().string();
}

}  // namespace qel_test
