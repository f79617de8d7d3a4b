/*
 * Lets the person pick one certificate database, or all of them together, and sorts the entries of
 * an opened database for a renewal. An entry becomes a candidate when its key sits with an
 * accepted provider and an accepted issuer signed it; the others are kept as issuer certificates.
 * The run receives the candidates first, and its key identifiers and source are then derived from
 * the finished set. A false result means the run cannot go on, though issuer certificates may
 * already have been added to it.
 */
#include "app/PersonalStoreBranch.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "certs/CommonName.h"
#include "certs/Fingerprint.h"
#include "common/Format.h"
#include "common/StringTable.h"
#include "platform/EventLog.h"
#include "stores/StoreErrors.h"

namespace {

constexpr unsigned kStringNoCertificates = 302;
constexpr unsigned kStringNoDatabase = 400;
constexpr unsigned kStringNoPersonalStore = 440;
constexpr unsigned kStringAllPersonalStores = 445;

bool IsAccepted(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// d2i_X509 moves the pointer it is given, so a local copy is passed. The purpose check with -1
// tests no purpose; it makes OpenSSL parse and cache the extensions. Bytes that do not decode give
// null.
X509Ptr Decode(const StoreCertificate& entry) {
    const std::vector<unsigned char>& der = entry.Der();
    const unsigned char* bytes = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
    if (certificate) X509_check_purpose(certificate.get(), -1, 0);
    return certificate;
}

// Certificates of certification authorities come into a store with the chain of a user
// certificate and never have a key there: no warning for them.
bool IsAuthorityCertificate(const StoreCertificate& entry) {
    const X509Ptr certificate = Decode(entry);
    return certificate && X509_check_ca(certificate.get()) != 0;
}

// The certificate of a store entry, if it is a candidate.
X509Ptr Candidate(PersonalStore& store, const StoreCertificate& entry,
                  const std::vector<std::string>& acceptedProviders,
                  const IssuerNameSet& acceptedIssuers) {
    const std::optional<KeyProviderInfo> info = store.GetKeyProviderInfo(entry);
    if (!info) {
        // The error code is taken straight after the failed lookup, before the entry is decoded.
        // An entry that cannot be decoded does not count as an authority, so its error is
        // reported.
        const long error = store.LastError();
        if (!IsAuthorityCertificate(entry)) {
            ReportStoreError(store.LastCall(), error, false, true);
        }
        return nullptr;
    }
    if (!IsAccepted(acceptedProviders, info->providerName)) return nullptr;
    X509Ptr certificate = Decode(entry);
    if (!certificate) return nullptr;
    // The issuer's common name must match an accepted name exactly.
    if (acceptedIssuers.count(GetIssuerCommonName(certificate.get())) == 0) return nullptr;
    return certificate;
}

}  // namespace

std::optional<PersonalStoreEntry> ChoosePersonalStore(const PersonalStoreFinder& find,
                                                      UserInterface& ui) {
    std::vector<PersonalStoreEntry> stores = find();
    if (stores.empty()) {
        ui.ShowMessage(VtrCommon::LoadString(kStringNoPersonalStore), MessageIcon::Error);
        return std::nullopt;
    }
    if (stores.size() == 1) return std::move(stores.front());
    // The entry for all stores is added last, and only when there are at least two: two stores
    // give a list of three, with this one at index 2. Only its name and flag are set here, so
    // check allStores before using its location or functions.
    PersonalStoreEntry all;
    all.name = VtrCommon::LoadString(kStringAllPersonalStores);
    all.allStores = true;
    stores.push_back(std::move(all));
    const std::optional<size_t> chosen = ui.ChoosePersonalStore(stores);
    if (!chosen || *chosen >= stores.size()) return std::nullopt;
    return std::move(stores[*chosen]);
}

bool CollectFromPersonalStore(RenewalRun& run, UserInterface& ui,
                              const PersonalStoreOpener& openStore, const std::string& location) {
    long error = 0;
    PersonalStorePtr store = openStore(error);
    if (!store) {
        if (IsMissingStoreError(error)) {
            // No database where the store should be: name the folder, create nothing.
            const std::string& folder = location;
            ReportEvent(
                EVENTLOG_ERROR_TYPE,
                VtrCommon::FormatText(
                    VtrCommon::LoadString(kStringNoDatabase, VtrCommon::Language::English).c_str(),
                    folder.c_str()));
            ui.ShowMessage(VtrCommon::FormatText(VtrCommon::LoadString(kStringNoDatabase).c_str(),
                                                 folder.c_str()),
                           MessageIcon::Error);
        } else if (!IsUserCancelledError(error)) {
            // A cancelled database password prompt stops without a message.
            ReportStoreOpenError(error, true);
        }
        return false;
    }
    const std::vector<std::string> acceptedProviders = store->SoftwareProviderNames();

    // The old entry stays alive until Next has returned its successor, because the assignment
    // releases it only afterwards.
    for (StoreCertificatePtr entry = store->Next(nullptr); entry;
         entry = store->Next(entry.get())) {
        X509Ptr candidate = Candidate(*store, *entry, acceptedProviders, run.issuerNames);
        if (candidate) {
            run.candidates.Insert(std::move(candidate));
        } else {
            // Candidate gives no reason for its null, so a user certificate from another issuer
            // lands here too, decoded afresh.
            run.issuerCertificates.Insert(Decode(*entry));
        }
    }
    if (run.candidates.empty()) {
        ui.ShowPlainMessage(VtrCommon::LoadString(kStringNoCertificates));
        store->Close();
        return false;
    }
    run.keyIdentifiers = GetKeyIdentifiers(run.candidates.view());
    run.source = RenewalSource::ForPersonalStore(run.candidates.view());
    store->Close();
    return true;
}
