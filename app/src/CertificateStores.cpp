#include "app/CertificateStore.h"

#include <iterator>

#include "NssDatabaseStore.h"
#include "Pkcs12FileStore.h"
#include "TokenStore.h"
#include "app/StoreKinds.h"

namespace {

template <typename Store>
std::unique_ptr<CertificateStore> Make(StoreSettings settings) {
    return std::make_unique<Store>(std::move(settings));
}

// A kind's registration: its class gives the keyword, the run text and the document's
// location.
template <typename Store>
constexpr StoreKind Register(CheckStoreKind kind, StoreChoice choice) {
    return {kind, choice, Store::kKeyword, &Store::RunText, &Store::DocumentLocation, &Make<Store>};
}

// The store kinds: a new kind is its class and one line here.
constexpr StoreKind kStoreKinds[] = {
    Register<NssDatabaseStore>(CheckStoreKind::PersonalStore, StoreChoice::NssDatabase),
    Register<Pkcs12FileStore>(CheckStoreKind::PfxFile, StoreChoice::PfxFile),
    Register<TokenStore>(CheckStoreKind::Card, StoreChoice::Token),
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

std::span<const StoreKind> StoreKinds() {
    return kStoreKinds;
}

const StoreKind& StoreKindFor(StoreChoice choice) {
    for (const StoreKind& entry : kStoreKinds) {
        if (entry.choice == choice) return entry;
    }
    return kStoreKinds[0];
}

const StoreKind& StoreKindFor(CheckStoreKind kind) {
    for (const StoreKind& entry : kStoreKinds) {
        if (entry.kind == kind) return entry;
    }
    return kStoreKinds[0];
}

const StoreKind* StoreKindNamed(const std::string& keyword) {
    for (const StoreKind& entry : kStoreKinds) {
        if (keyword == entry.keyword) return &entry;
    }
    return nullptr;
}

std::unique_ptr<CertificateStore> MakeCertificateStore(CheckStoreKind kind,
                                                       StoreSettings settings) {
    return StoreKindFor(kind).make(std::move(settings));
}
