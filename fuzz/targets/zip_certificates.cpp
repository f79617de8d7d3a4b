// Writes the input to a file and reads it as a ZIP archive of DER certificates.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzTarget.h"
#include "certs/CertificateDescription.h"
#include "certs/ZipCertificates.h"

namespace {

// One scratch folder per process, removed at exit.
const std::filesystem::path& ArchivePath() {
    static const std::filesystem::path path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "zipfuzz-XXXXXX").string();
        // mkdtemp writes the final name over the X's in place, so the folder path is built from
        // pattern only afterwards.
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        std::filesystem::path folder(pattern);
        // atexit takes a plain function, so its lambda cannot capture the folder. This static is
        // constructed before the handler is registered and is therefore still alive when the
        // handler runs.
        static const std::filesystem::path removeAtExit = folder;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(removeAtExit, ignored);
        });
        return folder / "input.zip";
    }();
    return path;
}

}  // namespace

// Creates the folder up front, so a failure there aborts before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)ArchivePath();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::FILE* file = std::fopen(ArchivePath().c_str(), "wb");
        if (file == nullptr) std::abort();
        if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
        // Closing flushes the buffered bytes, which must be in the file before it is read by path
        // below.
        std::fclose(file);
    }
    std::string errorText;
    OwnedCertificateSet certificates = ReadZipCertificates(ArchivePath(), errorText);
    for (X509* certificate : certificates) {
        (void)GetCertificateDescription(certificate);
        (void)GetValidityText(certificate);
    }
    return 0;
}
