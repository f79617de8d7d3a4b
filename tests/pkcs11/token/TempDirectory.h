#pragma once

#include <filesystem>
#include <string>

// A fresh directory (mkdtemp) that is removed with everything in it when the object goes.
class TempDirectory {
  public:
    explicit TempDirectory(const std::string& prefix = "certrefresh-pkcs11");
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string File(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};
