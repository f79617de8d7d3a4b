#include "certs/CommonName.h"

#include <openssl/err.h>
#include <openssl/objects.h>

#include <set>

namespace {

std::string SmallestCommonName(const X509_NAME* name) {
    if (name == nullptr) return {};
    std::set<std::string> values;
    for (int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1); index >= 0;
         index = X509_NAME_get_index_by_NID(name, NID_commonName, index)) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        if (length > 0) values.emplace(reinterpret_cast<const char*>(utf8), length);
        OPENSSL_free(utf8);
    }
    ERR_clear_error();
    return values.empty() ? std::string() : *values.begin();
}

}  // namespace

std::string GetSubjectCommonName(X509* certificate) {
    return certificate == nullptr ? std::string()
                                  : SmallestCommonName(X509_get_subject_name(certificate));
}

std::string GetIssuerCommonName(X509* certificate) {
    return certificate == nullptr ? std::string()
                                  : SmallestCommonName(X509_get_issuer_name(certificate));
}
