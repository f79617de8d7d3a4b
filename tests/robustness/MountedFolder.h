#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// A private tmpfs of a given size mounted on a fresh folder, for tests that need a full or
// read-only file system (as root, file permissions alone do not stop writes). Mounting
// needs CAP_SYS_ADMIN: check mounted() and skip the test without it.
class MountedFolder {
  public:
    explicit MountedFolder(const std::string& size) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "certrefresh-mount-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return;
        path_ = pattern;
        ownsFolder_ = true;
        Mount(size);
    }
    // Mounted on `folder` (made when missing), which stays when the file system goes.
    MountedFolder(const std::string& size, const std::filesystem::path& folder) : path_(folder) {
        std::error_code error;
        std::filesystem::create_directories(path_, error);
        if (!error) Mount(size);
    }
    ~MountedFolder() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
        if (ownsFolder_) rmdir(path_.c_str());
    }
    MountedFolder(const MountedFolder&) = delete;
    MountedFolder& operator=(const MountedFolder&) = delete;

    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return path_; }

    // Makes the file system read-only (or writable again).
    bool SetReadOnly(bool readOnly) {
        const unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
        return mount("tmpfs", path_.c_str(), "tmpfs", flags, nullptr) == 0;
    }

  private:
    void Mount(const std::string& size) {
        const std::string options = "size=" + size + ",mode=0700";
        mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }

    std::filesystem::path path_;
    bool mounted_ = false;
    bool ownsFolder_ = false;
};
