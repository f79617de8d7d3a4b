/*
 * Builds the table of proposed changes, a row for each certificate or bare key, and keeps choice,
 * operation, tick and cell texts in step. The constructor walks the stores in order, looks up
 * renewals by pairing, and takes the first one the store's verifier accepts. A choice is a
 * fingerprint: card rows keep theirs in cardChoices_ by handle, store rows in the row itself.
 * UpdateOperation must follow each change of choice, since it derives the operation and the tick.
 * Rows hold bare pointers into the sources and renewals, which must outlive the model.
 */
#include "app/ProposalModel.h"

#include <openssl/err.h>

#include <algorithm>
#include <set>
#include <utility>

#include "app/StoreKinds.h"
#include "certs/CertificateDescription.h"
#include "certs/DerEncoding.h"
#include "certs/Fingerprint.h"
#include "certs/SamePublicKey.h"
#include "common/Format.h"
#include "common/StringTable.h"
#include "common/UtfConverter.h"
#include "pkcs11/TokenContent.h"
#include "platform/EventLog.h"

namespace {

enum StringNumber : unsigned {
    kStringChange = 294,
    kStringOldCertificate = 298,
    kStringNewCertificate = 299,
    kStringValidity = 300,
    kStringIdentifier = 301,
    kStringNoCertificateYet = 304,
    kStringNoNewerCertificate = 305,
    kStringOperation = 316,
    kStringDelete = 317,
    kStringInstall = 318,
    kStringDeleteAndInstall = 319,
    kStringLabel = 112,
    kStringStore = 443,
    kStringRenewalRefused = 830,
    kStringSignatureNotChecked = 831,
    kStringExtraCopy = 930,
};

// Stands for no certificate chosen. It is a named object because Choice returns it by reference.
const std::string kNoChoice;

// True when `object` is a second object holding the very certificate that `first` (the
// first object under the same ID with that fingerprint) holds.
bool CopiesEarlierObject(const CertificateObject& object, const CertificateObject* first) {
    // Compares the whole encodings, not just fingerprints; an object without a value is never
    // taken for a copy.
    return first != &object && object.value && first->value && *object.value == *first->value;
}

}  // namespace

// A single store gets an empty name, and its store column stays hidden.
ProposalModel::ProposalModel(const RenewalSource& source, const NewCertificateMap& renewed,
                             const RenewalVerifier* verifier)
    : ProposalModel(std::vector<ProposalStore>{{std::string(), &source, verifier}}, renewed) {}

ProposalModel::ProposalModel(std::vector<ProposalStore> stores, const NewCertificateMap& renewed)
    : stores_(std::move(stores)), renewed_(renewed), pairing_(renewed) {
    for (size_t store = 0; store < stores_.size(); ++store) {
        // One such store is enough to switch on the card columns for the whole table.
        if (StoreKindFor(stores_[store].source->kind).pairsEveryKey) {
            cardMode_ = true;
            AddCardRows(store);
        } else {
            AddStoreRows(store);
        }
    }
    // Has to come last, as it walks the finished rows.
    ReportVerdicts();
}

RenewalVerdict ProposalModel::Verdict(const Row& row, RenewedEntry entry) const {
    const RenewalVerifier* verifier = stores_.at(row.store).verifier;
    // Without a verifier, every renewal counts as genuine.
    if (verifier == nullptr) {
        RenewalVerdict genuine;
        genuine.kind = RenewalVerdict::Kind::Genuine;
        return genuine;
    }
    return verifier->Judge(row.oldCertificate, entry->second);
}

// The order of the candidates is the preference: the first accepted one wins. If A is refused and
// B accepted, the row takes B and shows nothing of A. Null means either that there were no
// candidates, which leaves the row untouched, or that all were refused, which sets
// refusedCertificate.
RenewedEntry ProposalModel::Choose(Row& row, const std::vector<RenewedEntry>& candidates) {
    for (RenewedEntry entry : candidates) {
        const RenewalVerdict verdict = Verdict(row, entry);
        if (!verdict.Accepted()) continue;
        row.unchecked = verdict.kind == RenewalVerdict::Kind::Unchecked;
        row.pathCertificates = verdict.intermediates;
        return entry;
    }
    if (!candidates.empty()) {
        // When all are refused, the row shows the reason for the first candidate, the one that
        // would have been preferred.
        Refuse(row, candidates.front(), Verdict(row, candidates.front()).refusal);
    }
    return nullptr;
}

// Leaves shownCertificate alone, so the refused certificate is no link. The validity cell still
// shows its dates.
void ProposalModel::Refuse(Row& row, RenewedEntry entry, RenewalRefusal refusal) {
    row.refusedCertificate = entry->second;
    row.refusal = refusal;
    row.cells[kColumnNewCertificate] = VtrCommon::FormatText(
        VtrCommon::LoadString(kStringRenewalRefused).c_str(), RenewalRefusalText(refusal).c_str());
    row.cells[kColumnValidity] = GetValidityText(entry->second);
}

// Each refused renewal is told once, with its reason; so is each proposed renewal taken
// without a verified path.
void ProposalModel::ReportVerdicts() const {
    // The store is part of the key because each store has its own verifier: a renewal refused for
    // two stores is told twice, but for two rows of one store once.
    std::set<std::pair<size_t, std::string>> told;  // (store, fingerprint)
    for (const Row& row : rows_) {
        // A key row has no old certificate to match, so its candidates are found by the key.
        const std::vector<RenewedEntry> candidates =
            row.kind == ProposalRowKind::CardKey ? pairing_.CertificatesForKey(row.publicKey)
                                                 : pairing_.RenewalsOf(row.oldCertificate);
        for (RenewedEntry entry : candidates) {
            const RenewalVerdict verdict = Verdict(row, entry);
            // The test for acceptance comes first, so that only refused renewals are noted as
            // told.
            if (verdict.Accepted() || !told.insert({row.store, entry->first}).second) continue;
            ReportEvent(EVENTLOG_WARNING_TYPE, RenewalRefusalEvent(entry->second, verdict.refusal));
        }
    }
    std::set<X509*> unchecked;
    for (const Row& row : rows_) {
        // Here the certificate alone is the key, so one renewal shown in several rows is told
        // once. A later ChooseRenewal reports nothing.
        if (row.unchecked && row.shownCertificate != nullptr &&
            unchecked.insert(row.shownCertificate).second) {
            ReportEvent(EVENTLOG_INFORMATION_TYPE, UncheckedSignatureText(row.shownCertificate));
        }
    }
}

// Both ChangeCandidates and ChooseRenewal use this list, so a renewal that is not offered cannot
// be chosen either.
std::vector<RenewedEntry> ProposalModel::Offered(const Row& row) const {
    std::vector<RenewedEntry> offered;
    // An extra copy is only ever deleted: the renewal belongs to the object that stays.
    if (row.extraCopy) return offered;
    for (RenewedEntry entry : pairing_.CertificatesWithKey(row.publicKey)) {
        if (Verdict(row, entry).Accepted()) offered.push_back(entry);
    }
    return offered;
}

// Works in four passes: index the certificates, add a row for each certificate object, add rows
// for keys that have no certificate but a candidate, then fill the cells all these rows share.
void ProposalModel::AddCardRows(size_t store) {
    const RenewalSource& source = *stores_[store].source;
    if (source.tokenContent == nullptr) return;
    const TokenContent& content = *source.tokenContent;
    // The last pass starts here, so that rows of earlier stores are left alone.
    const size_t firstRow = rows_.size();

    std::map<CK_OBJECT_HANDLE, std::string> fingerprints;
    // (ID, fingerprint) -> the first object, in handle order, that holds that certificate.
    std::map<std::pair<std::string, std::string>, const CertificateObject*> onCardById;
    for (const auto& [handle, object] : content.certificates) {
        std::string fingerprint = object.GetFingerprint();
        // emplace keeps an existing entry, which is what makes the first object in handle order
        // the one that stays. Objects without a fingerprint are not indexed.
        if (!fingerprint.empty()) onCardById.emplace(std::pair{object.id, fingerprint}, &object);
        fingerprints.emplace(handle, std::move(fingerprint));
    }

    // Collects the keys that already have a certificate object, so that the pass over the public
    // keys can skip them.
    PublicKeyGroups<const EVP_PKEY*> certificateKeys;
    for (const auto& [handle, object] : content.certificates) {
        if (object.certificate && object.publicKey) {
            certificateKeys.Add(object.certificate.get(), object.publicKey.get());
        } else {
            certificateKeys.Add(object.publicKey.get(), object.publicKey.get());
        }

        Row row;
        row.kind = ProposalRowKind::CardCertificate;
        row.store = store;
        row.handle = handle;
        row.oldCertificate = object.certificate.get();
        row.ownFingerprint = fingerprints[handle];
        row.publicKey = object.publicKey.get();
        row.label = object.label;
        row.id = object.id;
        // Starts with the object's own fingerprint, which means keep it. An object whose
        // certificate could not be decoded stays that way.
        cardChoices_[handle] = row.ownFingerprint;
        if (row.oldCertificate != nullptr) {
            row.cells[kColumnOldCertificate] = GetCertificateDescription(row.oldCertificate);
            // The first pass indexed every object that has a fingerprint; at() throws if this one
            // has no entry.
            if (CopiesEarlierObject(object, onCardById.at({object.id, row.ownFingerprint}))) {
                // Two runs at once once left the same certificate twice under one ID: the
                // first object stays and carries the row of the renewal, this one goes.
                row.extraCopy = true;
                cardChoices_[handle] = kNoChoice;
                row.cells[kColumnNewCertificate] = VtrCommon::LoadString(kStringExtraCopy);
                ReportEvent(EVENTLOG_INFORMATION_TYPE,
                            VtrCommon::FormatText(
                                "Card certificate \"%s\" (ID %s) is held by two objects; deleting "
                                "the extra copy is proposed",
                                UtfConverter::ToDisplayUtf8(object.label).c_str(),
                                UtfConverter::ToDisplayUtf8(object.id).c_str()));
            } else if (RenewedEntry renewal =
                           Choose(row, pairing_.RenewalsOf(row.oldCertificate))) {
                // An interrupted renewal may have left the renewal on the card beside the old
                // certificate: only the old one is left to delete.
                const bool onCard = onCardById.count({object.id, renewal->first}) != 0;
                // With old certificate A and renewal B, the choice is B, which means delete and
                // install. If B already sits under the same ID, the choice is empty, which means
                // delete only; B under another ID does not count. The row shows B in both cases.
                cardChoices_[handle] = onCard ? kNoChoice : renewal->first;
                ShowNewCertificate(row, renewal->second);
            } else if (IsExpiredSigningOnly(row.oldCertificate)) {
                // Reached when no renewal was accepted, be it that none was found or that all were
                // refused. The empty choice proposes deletion; other certificates without a
                // renewal are kept.
                cardChoices_[handle] = kNoChoice;
            }
        }
        rows_.push_back(std::move(row));
    }

    for (const auto& [handle, object] : content.publicKeys) {
        const EVP_PKEY* key = object.publicKey.get();
        if (key == nullptr) continue;
        // The group only narrows the search; IsSamePublicKey makes the decision.
        const std::vector<const EVP_PKEY*> sameKey = certificateKeys.Candidates(key);
        if (std::any_of(sameKey.begin(), sameKey.end(),
                        [key](const EVP_PKEY* other) { return IsSamePublicKey(other, key); })) {
            continue;
        }
        const std::vector<RenewedEntry> candidates = pairing_.CertificatesForKey(key);
        // A key with neither certificate nor candidate gets no row at all.
        if (candidates.empty()) continue;

        Row row;
        row.kind = ProposalRowKind::CardKey;
        row.store = store;
        row.handle = handle;
        row.publicKey = key;
        row.label = object.label;
        row.id = object.id;
        // A key whose certificates were all refused gets a row that says so.
        const RenewedEntry candidate = Choose(row, candidates);
        // For a key, no choice means leave it alone, whereas for a card certificate it means
        // delete.
        cardChoices_[handle] = candidate != nullptr ? candidate->first : kNoChoice;
        if (candidate != nullptr) ShowNewCertificate(row, candidate->second);
        rows_.push_back(std::move(row));
    }

    for (size_t index = firstRow; index < rows_.size(); ++index) {
        Row& row = rows_[index];
        // Stores the position, not a pointer, because rows_ may move its elements when another
        // store adds rows.
        rowOfHandle_[row.handle] = index;
        if (row.cells[kColumnOldCertificate].empty()) {
            row.cells[kColumnOldCertificate] = VtrCommon::LoadString(kStringNoCertificateYet);
        }
        // The cell may already hold a renewal, a refusal or the note on an extra copy; only an
        // empty one gets the text for no newer certificate.
        if (row.cells[kColumnNewCertificate].empty()) ShowNewCertificate(row, nullptr);
        // The row keeps the raw label and ID; only the cells get the form for display.
        row.cells[kColumnLabel] = UtfConverter::ToDisplayUtf8(row.label);
        row.cells[kColumnIdentifier] = UtfConverter::ToDisplayUtf8(row.id);
        row.cells[kColumnChange] = VtrCommon::LoadString(kStringChange);
        row.cells[kColumnStore] = stores_[store].name;
        UpdateOperation(row);
    }
}

// Unlike on a card, a certificate without an accepted renewal is kept here: its storeChoice stays
// empty, which UpdateOperation reads as no operation.
void ProposalModel::AddStoreRows(size_t store) {
    const RenewalSource& source = *stores_[store].source;
    if (source.storeCertificates == nullptr) return;
    for (X509* certificate : *source.storeCertificates) {
        Row row;
        row.kind = ProposalRowKind::StoreCertificate;
        row.store = store;
        row.oldCertificate = certificate;
        row.ownFingerprint = GetCertificateFingerprint(certificate);
        row.publicKey = X509_get0_pubkey(certificate);
        row.cells[kColumnOldCertificate] = GetCertificateDescription(certificate);
        // Of several renewals the last in fingerprint order is proposed.
        std::vector<RenewedEntry> renewals = pairing_.RenewalsOf(certificate);
        // Choose takes the first accepted entry, so the list is turned round. Fingerprints 1A, 7C
        // and E0 are tried as E0, 7C, 1A; if E0 is refused, 7C is proposed.
        std::reverse(renewals.begin(), renewals.end());
        if (RenewedEntry renewal = Choose(row, renewals)) {
            SetChoice(row, renewal->first);
            ShowNewCertificate(row, renewal->second);
        } else {
            ShowNewCertificate(row, nullptr);
        }
        row.cells[kColumnChange] = VtrCommon::LoadString(kStringChange);
        row.cells[kColumnStore] = stores_[store].name;
        UpdateOperation(row);
        rows_.push_back(std::move(row));
    }
    // Leaves no OpenSSL errors from reading these certificates in the thread's queue, where a
    // later check could take them for its own.
    ERR_clear_error();
}

std::string ProposalModel::ColumnHeading(size_t column) {
    switch (column) {
        case kColumnOldCertificate:
            return VtrCommon::LoadString(kStringOldCertificate);
        case kColumnNewCertificate:
            return VtrCommon::LoadString(kStringNewCertificate);
        case kColumnValidity:
            return VtrCommon::LoadString(kStringValidity);
        case kColumnOperation:
            return VtrCommon::LoadString(kStringOperation);
        case kColumnLabel:
            return VtrCommon::LoadString(kStringLabel);
        case kColumnIdentifier:
            return VtrCommon::LoadString(kStringIdentifier);
        case kColumnStore:
            return VtrCommon::LoadString(kStringStore);
        // The change column has no heading and ends here too.
        default:
            return {};
    }
}

bool ProposalModel::IsColumnVisible(size_t column) const {
    // Relies on the order of the column constants: those up to kColumnOperation are shown in every
    // view, so a new column placed among them would be as well.
    if (column <= kColumnOperation) return true;
    // Decided by the number of stores handed in, even if some of them gave no rows.
    if (column == kColumnStore) return stores_.size() > 1;
    if (!advancedView_) return false;
    if (column == kColumnChange) return true;
    return cardMode_ && (column == kColumnLabel || column == kColumnIdentifier);
}

std::vector<size_t> ProposalModel::VisibleColumns() const {
    std::vector<size_t> columns;
    for (size_t column = 0; column < kProposalColumnCount; ++column) {
        if (IsColumnVisible(column)) columns.push_back(column);
    }
    return columns;
}

// A store certificate has no handle, so its pointer identifies it; card rows go by handle with a
// null pointer. The invalid handle keeps the two sorts apart.
ProposalRowKey ProposalModel::RowKey(size_t row) const {
    const Row& entry = rows_.at(row);
    if (entry.kind == ProposalRowKind::StoreCertificate)
        return {CK_INVALID_HANDLE, entry.oldCertificate};
    return {entry.handle, nullptr};
}

std::string ProposalModel::CellText(size_t row, size_t column) const {
    const Row& entry = rows_.at(row);
    // A hidden column gives an empty text even though its cell is filled. A row out of range
    // throws, a column out of range does not.
    if (column >= kProposalColumnCount || !IsColumnVisible(column)) return {};
    return entry.cells[column];
}

bool ProposalModel::IsLink(size_t row, size_t column) const {
    const Row& entry = rows_.at(row);
    switch (column) {
        case kColumnOldCertificate:
            return entry.oldCertificate != nullptr;
        case kColumnNewCertificate:
            // Null for a refused renewal, whose cell holds the reason and not a certificate to
            // open.
            return entry.shownCertificate != nullptr;
        case kColumnChange:
            return IsColumnVisible(kColumnChange);
        default:
            return false;
    }
}

void ProposalModel::SetChecked(size_t row, bool checked) {
    // Clearing a tick always works; setting one takes effect only on a checkable row.
    rows_.at(row).checked = checked && IsCheckable(row);
}

std::vector<unsigned char> ProposalModel::OldCertificateDer(size_t row) const {
    const Row& entry = rows_.at(row);
    if (entry.kind == ProposalRowKind::CardCertificate) {
        const CertificateObject* object =
            stores_[entry.store].source->tokenContent->GetCertificateObject(entry.handle);
        // Gives the bytes as the card holds them, so this works even where the certificate could
        // not be decoded. Without a value the result is empty.
        if (object != nullptr && object->value) return *object->value;
        return {};
    }
    if (entry.oldCertificate == nullptr) return {};
    return CertificateDer(entry.oldCertificate);
}

std::vector<RenewalChoice> ProposalModel::ChangeCandidates(size_t row) const {
    std::vector<RenewalChoice> choices;
    for (RenewedEntry entry : Offered(rows_.at(row))) {
        choices.push_back({entry->first, entry->second, GetCertificateDescription(entry->second),
                           GetValidityText(entry->second)});
    }
    return choices;
}

// A fingerprint that is not on offer returns false and changes nothing.
bool ProposalModel::ChooseRenewal(size_t row, const std::string& fingerprint) {
    Row& entry = rows_.at(row);
    for (RenewedEntry candidate : Offered(entry)) {
        if (candidate->first != fingerprint) continue;
        const RenewalVerdict verdict = Verdict(entry, candidate);
        // Must be set before ShowNewCertificate, which adds the note on an unchecked signature by
        // this flag.
        entry.unchecked = verdict.kind == RenewalVerdict::Kind::Unchecked;
        entry.pathCertificates = verdict.intermediates;
        SetChoice(entry, candidate->first);
        ShowNewCertificate(entry, candidate->second);
        // Also ticks the row again if the new choice calls for an operation, even when the user
        // had cleared the tick.
        UpdateOperation(entry);
        return true;
    }
    return false;
}

// Works on a copy, so the choice of an unticked row is not lost and counts again once the row is
// ticked.
CardChoiceMap ProposalModel::TickedCardChoices() const {
    CardChoiceMap choices = cardChoices_;
    for (const Row& row : rows_) {
        if (row.checked) continue;
        // Each kind has its own way to say no change: a certificate chooses itself, a key chooses
        // nothing. An empty choice for a certificate would delete it.
        if (row.kind == ProposalRowKind::CardCertificate) choices[row.handle] = row.ownFingerprint;
        if (row.kind == ProposalRowKind::CardKey) choices[row.handle] = kNoChoice;
    }
    return choices;
}

// Knows card rows only. An unknown handle gives the number of rows, which callers must test for
// before using the result as an index.
size_t ProposalModel::FindRow(CK_OBJECT_HANDLE handle) const {
    const auto found = rowOfHandle_.find(handle);
    return found == rowOfHandle_.end() ? rows_.size() : found->second;
}

// The reference points into the row, the map or kNoChoice, so a later SetChoice can change the
// text behind it.
const std::string& ProposalModel::Choice(const Row& row) const {
    // The same certificate may sit in several stores: each row keeps its own choice.
    if (row.kind == ProposalRowKind::StoreCertificate) return row.storeChoice;
    const auto found = cardChoices_.find(row.handle);
    return found == cardChoices_.end() ? kNoChoice : found->second;
}

void ProposalModel::SetChoice(Row& row, const std::string& fingerprint) {
    if (row.kind == ProposalRowKind::StoreCertificate) {
        row.storeChoice = fingerprint;
        // This map goes by fingerprint, so the same certificate in two stores shares one entry and
        // the later choice replaces the earlier. Choice reads the row instead.
        storeChoices_[row.ownFingerprint] = fingerprint;
    } else {
        cardChoices_[row.handle] = fingerprint;
    }
}

void ProposalModel::ShowNewCertificate(Row& row, X509* certificate) {
    // Callers pass null when Choose found nothing, which would otherwise overwrite the reason that
    // Refuse has put in the cells.
    if (certificate == nullptr && row.refusedCertificate != nullptr) return;  // says why
    row.shownCertificate = certificate;
    row.cells[kColumnNewCertificate] = certificate != nullptr
                                           ? GetCertificateDescription(certificate)
                                           : VtrCommon::LoadString(kStringNoNewerCertificate);
    if (certificate != nullptr && row.unchecked) {
        row.cells[kColumnNewCertificate] +=
            " (" + VtrCommon::LoadString(kStringSignatureNotChecked) + ")";
    }
    row.cells[kColumnValidity] = GetValidityText(certificate);
}

std::string OperationText(RowOperation operation) {
    switch (operation) {
        case RowOperation::Delete:
            return VtrCommon::LoadString(kStringDelete);
        case RowOperation::Install:
            return VtrCommon::LoadString(kStringInstall);
        case RowOperation::DeleteAndInstall:
            return VtrCommon::LoadString(kStringDeleteAndInstall);
        case RowOperation::None:
            break;
    }
    return {};
}

// The numbers are positions in the whole table, not within one store.
std::vector<size_t> ProposalModel::RowsToApply() const {
    std::vector<size_t> rows;
    for (size_t row = 0; row < rows_.size(); ++row) {
        // While applying_ is set, only rows of that store count.
        if (applying_ && rows_[row].store != *applying_) continue;
        if (rows_[row].checked && rows_[row].operation != RowOperation::None) rows.push_back(row);
    }
    return rows;
}

// The one place where a row's operation is decided.
void ProposalModel::UpdateOperation(Row& row) {
    const std::string& choice = Choice(row);
    RowOperation operation = RowOperation::None;
    switch (row.kind) {
        case ProposalRowKind::CardCertificate:
            // For a certificate with fingerprint A1, choice A1 gives no operation, an empty choice
            // gives Delete, and B2 gives DeleteAndInstall.
            if (choice != row.ownFingerprint) {
                operation = choice.empty() ? RowOperation::Delete : RowOperation::DeleteAndInstall;
            }
            break;
        case ProposalRowKind::CardKey:
            // A key row has no certificate to remove, so a choice can only mean Install.
            if (!choice.empty()) operation = RowOperation::Install;
            break;
        case ProposalRowKind::StoreCertificate:
            // An empty choice means keep here, so a store certificate is never proposed for
            // deletion alone.
            if (!choice.empty() && choice != row.ownFingerprint) {
                operation = RowOperation::DeleteAndInstall;
            }
            break;
    }
    row.operation = operation;
    row.cells[kColumnOperation] = OperationText(operation);
    // Overwrites the user's tick, so call this only when the choice has changed.
    row.checked = operation != RowOperation::None;
}
