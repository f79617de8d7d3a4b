// Feeds arbitrary bytes to the reader of the repository's JSON answer and touches every
// certificate it returns the way the renewal list does.
#include <string>
#include <string_view>

#include "FuzzTarget.h"
#include "certs/CertificateDescription.h"
#include "certs/Fingerprint.h"
#include "certs/RepositoryAnswer.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string errorText;
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    OwnedCertificateSet certificates = ParseRepositoryAnswer(answer, errorText);
    for (X509* certificate : certificates) {
        (void)GetCertificateFingerprint(certificate);
        (void)GetKeyIdentifier(certificate);
        (void)GetCertificateDescription(certificate);
    }
    return 0;
}
