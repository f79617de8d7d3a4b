/*
 * Creates a private temporary folder and deletes it with its content on destruction.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace TestSupport {

TempDir::TempDir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::filesystem::path folder = (base != nullptr && *base != '\0') ? base : "/tmp";
    std::string pattern = (folder / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the six X's inside `pattern` itself, so afterwards the string is the real
    // path.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code form reports a failed removal without throwing, which a destructor must not
    // do.
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace TestSupport
