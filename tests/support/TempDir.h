#pragma once

#include <filesystem>
#include <string>

namespace TestSupport {

// A fresh, uniquely named folder (mkdtemp below $TMPDIR or /tmp) that is removed with all its
// content when the object goes, so that tests running in parallel never share files.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "certrefresh-test");
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

}  // namespace TestSupport
