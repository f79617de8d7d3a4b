// Probes and parses arbitrary bytes as a PKCS#12 file. The first input byte gives the
// length (0-15) of a typed password taken from the following bytes; the rest is the file.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include <optional>
#include <string>

#include "FuzzTarget.h"
#include "certs/Fingerprint.h"
#include "stores/OpenSslProviders.h"
#include "stores/Pkcs12File.h"
#include "stores/Pkcs12Iterations.h"
#include "stores/Pkcs12Password.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static OpenSslProviders providers;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t typedLength = data[0] & 0x0f;
    if (size < 1 + typedLength) return 0;
    const Pkcs12Password typed(
        SecretString(std::string_view(reinterpret_cast<const char*>(data + 1), typedLength)));
    const unsigned char* der = data + 1 + typedLength;
    const long derLength = static_cast<long>(size - 1 - typedLength);

    Pkcs12Ptr container(d2i_PKCS12(nullptr, &der, derLength));
    ERR_clear_error();
    if (!container) return 0;
    // As reading a file does: counts above the limit are refused before any derivation.
    if (ExcessivePkcs12IterationCount(container.get())) return 0;

    const std::optional<FoundPkcs12Password> found = ProbePkcs12Password(container.get(), typed);
    if (found) {
        const Pkcs12PasswordBytes bytes(found->form, found->password);
        Pkcs12Content content;
        if (ParsePkcs12(container.get(), bytes, content) && content.certificate) {
            (void)GetCertificateFingerprint(content.certificate.get());
        }
    }
    ERR_clear_error();
    return 0;
}
