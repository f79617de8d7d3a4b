#include "certs/CertificateDescription.h"

#include "LabelText.h"
#include "certs/CertificateKind.h"
#include "certs/CertificateTime.h"
#include "certs/CommonName.h"
#include "common/Format.h"
#include "common/UtfConverter.h"

namespace {

constexpr const char* kNoCertificateValidity = "------------------------------------";
constexpr const char* kUnreadableDate = "----. --. --.";

// The leading decimal digits of text[position, position + count) as a number (0 for none).
int LeadingNumber(const std::string& text, size_t position, size_t count) {
    int value = 0;
    for (size_t i = position; i < position + count && i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') break;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

std::string DateText(const std::string& dateTime) {
    if (dateTime.empty()) return kUnreadableDate;
    return VtrCommon::FormatText("%04d. %02d. %02d.", LeadingNumber(dateTime, 0, 4),
                                 LeadingNumber(dateTime, 4, 2), LeadingNumber(dateTime, 6, 2));
}

}  // namespace

std::string GetCertificateDescription(X509* certificate) {
    std::string subjectWord;
    LoadLabel(subjectWord, LabelString::kSubject);
    // The common name is UTF-8 from OpenSSL; ToDisplayUtf8 only guards the display against
    // anything the strict converters would refuse.
    const std::string commonName = UtfConverter::ToDisplayUtf8(GetSubjectCommonName(certificate));
    // Joined, not formatted: a NUL inside the name must reach the sinks whole, where it is
    // shown as an escape, instead of cutting the name short.
    return GetCertificateKind(certificate) + " - " + subjectWord + ": " + commonName;
}

std::string GetValidityText(X509* certificate) {
    if (certificate == nullptr) return kNoCertificateValidity;
    const std::string notBefore = GetGeneralizedTimeText(X509_get0_notBefore(certificate));
    const std::string notAfter = GetGeneralizedTimeText(X509_get0_notAfter(certificate));
    return DateText(notBefore) + " - " + DateText(notAfter);
}
