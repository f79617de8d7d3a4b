/*
 * Holds one constant table of store kinds and answers lookups in it by id, by position or by
 * keyword; creating a store goes through the same table. Each entry is filled from a store class
 * at compile time, so callers reach kind-specific functions and the factory without naming the
 * class. The rest is default behaviour that store classes inherit, and the selection of the rows
 * whose certificate is to be replaced.
 */
#include "app/CertificateStore.h"

#include <iterator>

#include "NssDatabaseStore.h"
#include "PemFileStore.h"
#include "Pkcs12FileStore.h"
#include "TokenStore.h"
#include "app/RunPlan.h"
#include "app/StoreKinds.h"

namespace {

template <typename Store>
std::unique_ptr<CertificateStore> Make(StoreSettings settings) {
    return std::make_unique<Store>(std::move(settings));
}

// A kind's registration: its class gives the keyword, the run text and the document's
// location.
template <typename Store>
constexpr StoreKind Register(StoreKindId id) {
    // The values are matched to StoreKind's fields by position, so their order must follow its
    // declaration. A function that a store class does not declare itself resolves here to the
    // CertificateStore default.
    return {id,
            Store::kKeyword,
            Store::kChooserText,
            Store::kEndsWithResultWindow,
            Store::kPairsEveryKey,
            &Store::RunText,
            &Store::DocumentLocation,
            &Store::FilesWritten,
            &Store::PlanRenewal,
            &Store::ListEvery,
            &Make<Store>};
}

// The store kinds, in the order of the store choice: a new kind is its class and one line
// here (and its value in StoreKindId).
constexpr StoreKind kStoreKinds[] = {
    Register<NssDatabaseStore>(StoreKindId::NssDatabase),
    Register<Pkcs12FileStore>(StoreKindId::PfxFile),
    Register<TokenStore>(StoreKindId::Token),
    Register<PemFileStore>(StoreKindId::PemFile),
};

}  // namespace

void CertificateStore::Finish(StoreReading&, const RenewalOutcome&, UserInterface&) {}

std::vector<std::string> CertificateStore::FilesWritten(const RenewalSource&, X509*) {
    return {};
}

bool CertificateStore::PlanRenewal(StoreKindId self, UserInterface&, const WorkflowServices&,
                                   RunPlan& plan) {
    plan = PlanOneStore(self);
    return true;
}

bool CertificateStore::ListEvery(const PlannedStore& planned, UserInterface&,
                                 const WorkflowServices&, std::vector<PlannedStore>& stores) {
    stores.push_back(planned);
    return true;
}

// Rows without a certificate, and rows whose operation is not DeleteAndInstall, are left out of
// both the result and the processed set.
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

// Every ticked replacement is still recorded in the outcome, though one row at most is returned;
// it is empty when nothing qualifies.
std::optional<size_t> CertificateStore::OneTickedReplacement(const ProposalModel& model,
                                                             RenewalOutcome& outcome) {
    std::optional<size_t> chosen;
    for (const size_t row : TickedReplacements(model, outcome)) {
        // The smallest fingerprint wins, so the choice does not hang on row order; on a tie the
        // earlier row stays.
        if (!chosen || model.OwnFingerprint(row) < model.OwnFingerprint(*chosen)) chosen = row;
    }
    return chosen;
}

std::span<const StoreKind> StoreKinds() {
    return kStoreKinds;
}

const StoreKind& StoreKindFor(StoreKindId id) {
    for (const StoreKind& entry : kStoreKinds) {
        if (entry.id == id) return entry;
    }
    // An id missing from the table falls back to the first entry, so the returned reference is
    // always valid.
    return kStoreKinds[0];
}

// With four entries, positions 0 to 3 select a kind; -1 or 4 gives the first one.
StoreKindId StoreKindAtPosition(int position) {
    if (position < 0 || static_cast<size_t>(position) >= std::size(kStoreKinds)) {
        return kStoreKinds[0].id;
    }
    return kStoreKinds[position].id;
}

// The match is exact, including case. An unknown keyword gives null, unlike the lookups by id and
// position, so the caller can tell it apart.
const StoreKind* StoreKindNamed(const std::string& keyword) {
    for (const StoreKind& entry : kStoreKinds) {
        if (keyword == entry.keyword) return &entry;
    }
    return nullptr;
}

std::string StoreKindKeywords(const std::string& separator) {
    std::string keywords;
    for (const StoreKind& entry : kStoreKinds) {
        if (!keywords.empty()) keywords += separator;
        keywords += entry.keyword;
    }
    return keywords;
}

std::unique_ptr<CertificateStore> MakeCertificateStore(StoreKindId kind, StoreSettings settings) {
    return StoreKindFor(kind).make(std::move(settings));
}
