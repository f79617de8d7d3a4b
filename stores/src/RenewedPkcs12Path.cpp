#include <limits.h>
#include <openssl/asn1.h>

#include "stores/Pkcs12Rewrite.h"

namespace {

// YYYYMMDD of a certificate time (a UTCTime year 50-99 is 19xx, 00-49 is 20xx), or
// nothing when the time cannot be converted.
std::string DatePart(const ASN1_TIME* time) {
    if (time == nullptr) return {};
    ASN1_GENERALIZEDTIME* general = ASN1_TIME_to_generalizedtime(time, nullptr);
    if (general == nullptr) return {};
    std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(general)),
                     static_cast<size_t>(ASN1_STRING_length(general)));
    ASN1_GENERALIZEDTIME_free(general);
    return text.size() >= 8 ? text.substr(0, 8) : std::string();
}

}  // namespace

std::optional<std::string> RenewedPkcs12Path(const std::string& pfxPath,
                                             const ASN1_TIME* notAfter) {
    const size_t slash = pfxPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : pfxPath.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? pfxPath : pfxPath.substr(slash + 1);
    if (name.empty()) return std::nullopt;
    // The extension runs from the last dot of the name; without a dot it is empty.
    const size_t dot = name.rfind('.');
    const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
    const std::string newName = base + "_" + DatePart(notAfter) + extension;
    if (newName.size() > NAME_MAX) return std::nullopt;
    const std::string newPath = folder + newName;
    if (newPath.size() >= PATH_MAX) return std::nullopt;
    return newPath;
}
