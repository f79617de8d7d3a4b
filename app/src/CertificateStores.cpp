#include "app/CertificateStore.h"

#include <iterator>

#include "NssDatabaseStore.h"
#include "Pkcs12FileStore.h"
#include "TokenStore.h"

namespace {

template <typename Store>
std::unique_ptr<CertificateStore> Make(StoreSettings settings) {
    return std::make_unique<Store>(std::move(settings));
}

// The store kinds: a new kind is its class and one line here.
struct StoreKindEntry {
    CheckStoreKind kind;
    StoreChoice choice;
    std::unique_ptr<CertificateStore> (*make)(StoreSettings);
};
constexpr StoreKindEntry kStoreKinds[] = {
    {CheckStoreKind::PersonalStore, StoreChoice::NssDatabase, &Make<NssDatabaseStore>},
    {CheckStoreKind::PfxFile, StoreChoice::PfxFile, &Make<Pkcs12FileStore>},
    {CheckStoreKind::Card, StoreChoice::Token, &Make<TokenStore>},
};

}  // namespace

void CertificateStore::Finish(StoreReading&, const RenewalOutcome&, UserInterface&) {}

std::vector<size_t> CertificateStore::TickedReplacements(const ProposalModel& model,
                                                         RenewalOutcome& outcome) {
    std::vector<size_t> rows;
    for (const size_t row : model.RowsToApply()) {
        X509* certificate = model.RowKey(row).certificate;
        if (certificate == nullptr || model.Operation(row) != RowOperation::DeleteAndInstall) {
            continue;
        }
        outcome.processedCertificates.insert(certificate);
        rows.push_back(row);
    }
    return rows;
}

std::unique_ptr<CertificateStore> MakeCertificateStore(CheckStoreKind kind,
                                                       StoreSettings settings) {
    for (const StoreKindEntry& entry : kStoreKinds) {
        if (entry.kind == kind) return entry.make(std::move(settings));
    }
    return kStoreKinds[0].make(std::move(settings));
}

CheckStoreKind StoreKindOf(StoreChoice choice) {
    for (const StoreKindEntry& entry : kStoreKinds) {
        if (entry.choice == choice) return entry.kind;
    }
    return kStoreKinds[0].kind;
}
