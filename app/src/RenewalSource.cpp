/*
 * Fills a RenewalSource for a personal store, a PFX file or a card, setting just the fields that
 * kind uses. Certificates, password, module and token content are held by pointer, so they must
 * outlive the source.
 */
#include "app/RenewalSource.h"

#include <utility>

RenewalSource RenewalSource::ForPersonalStore(const CertificateSet& candidates) {
    RenewalSource source;
    source.storeCertificates = &candidates;
    return source;
}

RenewalSource RenewalSource::ForPfxFile(std::string path, const SecretString* password,
                                        const CertificateSet& candidate) {
    RenewalSource source;
    source.kind = StoreKindId::PfxFile;
    source.pfxPath = std::move(path);
    source.pfxPassword = password;
    source.storeCertificates = &candidate;
    return source;
}

RenewalSource RenewalSource::ForCard(PKCS11Base& module, const TokenContent& content) {
    // The other overload sets the kind and content; only the module is added here.
    RenewalSource source = ForCard(content);
    source.pkcs11 = &module;
    return source;
}

RenewalSource RenewalSource::ForCard(const TokenContent& content) {
    RenewalSource source;
    source.kind = StoreKindId::Token;
    source.tokenContent = &content;
    return source;
}
