// Every test process gets a runtime folder of its own before any test runs: renewal locks
// live there, and two tests that ctest runs at once on stores of the same name (the doubles'
// made-up folders) must not wait for each other's lock. Only the process that made the
// folder removes it; children it starts keep theirs as they are.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

class PrivateRuntimeDir {
  public:
    PrivateRuntimeDir() {
        std::error_code error;
        std::string pattern =
            (std::filesystem::temp_directory_path(error) / "certrefresh-test-runtime-XXXXXX")
                .string();
        if (error || ::mkdtemp(pattern.data()) == nullptr) return;  // mode 0700
        path_ = pattern;
        ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    }
    ~PrivateRuntimeDir() {
        if (path_.empty() || ::getpid() != owner_) return;
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    PrivateRuntimeDir(const PrivateRuntimeDir&) = delete;
    PrivateRuntimeDir& operator=(const PrivateRuntimeDir&) = delete;

  private:
    std::string path_;
    pid_t owner_ = ::getpid();
};

const PrivateRuntimeDir privateRuntimeDir;

}  // namespace
