#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/RenewalPairing.h"
#include "app/RenewalSource.h"
#include "certs/CertificateSet.h"
#include "certs/RenewalVerifier.h"
#include "pkcs11/Cryptoki.h"

// Card mode: object handle -> chosen new fingerprint. The object's own fingerprint means no
// change; the empty text means no new certificate.
using CardChoiceMap = std::map<CK_OBJECT_HANDLE, std::string>;
// Store mode: old fingerprint -> chosen new fingerprint; empty or missing means none.
using StoreChoiceMap = std::map<std::string, std::string>;

// The columns of the proposal list.
enum ProposalColumn : size_t {
    kColumnCheck = 0,           // empty text; the row's check box
    kColumnOldCertificate = 1,  // description of the old certificate, or string 304
    kColumnNewCertificate = 2,  // description of the chosen renewed certificate, or 305
    kColumnValidity = 3,        // validity of the chosen renewed certificate
    kColumnOperation = 4,       // "delete", "install", "delete and install" or empty
    kColumnLabel = 5,           // advanced view, card mode: the object's label
    kColumnIdentifier = 6,      // advanced view, card mode: the object's ID (hex)
    kColumnChange = 7,          // advanced view: "Change"
    kColumnStore = 8,           // several stores in one run: the row's store
    kProposalColumnCount = 9
};

// What carrying out a row does. Decided by the model alone; the writers (dialogs, CLI text,
// JSON, report) turn it into words.
enum class RowOperation {
    None,             // nothing to change
    Delete,           // remove the old certificate (an expired signing-only one on the card)
    Install,          // write a certificate for a card key that has none
    DeleteAndInstall  // replace the old certificate by the renewed one
};

// The operation's words in the user-interface language ("delete", "install", "delete and
// install"); empty for None.
std::string OperationText(RowOperation operation);

enum class ProposalRowKind {
    CardCertificate,  // a certificate object of the card
    CardKey,          // a public key of the card that has no certificate object
    StoreCertificate  // a candidate of the personal store or the PKCS#12 file
};

// What identifies a row: the object handle in card mode, the old certificate in store mode.
struct ProposalRowKey {
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;  // card rows
    X509* certificate = nullptr;                  // store rows (borrowed)
};

// A renewed certificate the person may pick for a row through "Change".
struct RenewalChoice {
    std::string fingerprint;
    X509* certificate = nullptr;  // borrowed from the NewCertificateMap
    std::string description;
    std::string validity;
};

// One store whose rows a proposal list holds: its name for people, where its old
// certificates live, and what decides whether a renewal is the authority's for this store
// (all borrowed). Without a verifier every renewal is taken as genuine.
struct ProposalStore {
    std::string name;
    const RenewalSource* source = nullptr;
    const RenewalVerifier* verifier = nullptr;
};

// The renewal proposals shown to the person: one row per old certificate (or per card key
// that lacks one), what would be done to it, and the person's choices. Front ends only
// display it and pass on clicks; every decision is made here. Texts are UTF-8 in the
// user-interface language. The RenewalSource, the NewCertificateMap and the verifiers are
// borrowed and must outlive the model. A renewed certificate that the row's store's verifier
// refuses is neither proposed nor offered: when no renewal of a row is accepted, the row
// tells the refused one and why (and cannot be ticked), and a warning event names each
// refused certificate once.
class ProposalModel {
  public:
    ProposalModel(const RenewalSource& source, const NewCertificateMap& renewed,
                  const RenewalVerifier* verifier = nullptr);
    // Several stores in one list, rows in the order of the stores; each row names its store
    // (the store column shows when there is more than one). At most one store is a card.
    ProposalModel(std::vector<ProposalStore> stores, const NewCertificateMap& renewed);
    ProposalModel(const ProposalModel&) = delete;
    ProposalModel& operator=(const ProposalModel&) = delete;

    // True when the rows come from a card (alone or beside other stores).
    bool IsCardMode() const { return cardMode_; }
    // The source of the store being applied (see ApplyStore), else the first store's.
    const RenewalSource& Source() const { return *stores_.at(applying_.value_or(0)).source; }
    size_t StoreCount() const { return stores_.size(); }
    const ProposalStore& Store(size_t store) const { return stores_.at(store); }
    // While one store of several carries out its rows: Source() is that store's and
    // RowsToApply() gives only its rows. Nothing: every row again.
    void ApplyStore(std::optional<size_t> store) { applying_ = store; }
    // The store a row belongs to (its position among the stores) and its name.
    size_t RowStore(size_t row) const { return rows_.at(row).store; }
    const std::string& StoreName(size_t row) const { return stores_.at(RowStore(row)).name; }
    const NewCertificateMap& Renewed() const { return renewed_; }

    // Columns: headings (column 0 and 7 have none) and which are shown: 0-4 always; in
    // the advanced view 5-7 in card mode and 7 in store mode; the store with several stores.
    static std::string ColumnHeading(size_t column);
    bool IsColumnVisible(size_t column) const;
    std::vector<size_t> VisibleColumns() const;

    size_t RowCount() const { return rows_.size(); }
    ProposalRowKind RowKind(size_t row) const { return rows_.at(row).kind; }
    // What the row would do with its current choice, ticked or not.
    RowOperation Operation(size_t row) const { return rows_.at(row).operation; }
    // The rows that OK carries out: ticked, with an operation, in row order.
    std::vector<size_t> RowsToApply() const;
    ProposalRowKey RowKey(size_t row) const;
    // The text of a cell; empty for a hidden column. Labels and identifiers that are not
    // valid UTF-8 are shown with U+FFFD in place of the bad bytes.
    std::string CellText(size_t row, size_t column) const;
    // Cells that act as links: the old and the new certificate when shown, "Change" when
    // shown.
    bool IsLink(size_t row, size_t column) const;

    // The check box decides at OK time whether the row's operation is carried out; ticking
    // and clearing never change the operation text.
    bool IsChecked(size_t row) const { return rows_.at(row).checked; }
    void SetChecked(size_t row, bool checked);
    // A row that only tells a refused renewal cannot be ticked; SetChecked leaves it unticked.
    bool IsCheckable(size_t row) const {
        const Row& entry = rows_.at(row);
        return entry.refusal == RenewalRefusal::None || entry.operation != RowOperation::None;
    }

    // A row whose renewals were all refused: the refused certificate (the one that would have
    // been proposed) and why; null and None otherwise. The new-certificate column then says
    // "Renewal refused: ..." and the row has no operation.
    X509* RefusedCertificate(size_t row) const { return rows_.at(row).refusedCertificate; }
    RenewalRefusal Refusal(size_t row) const { return rows_.at(row).refusal; }
    // The chosen renewal was taken without a verified certification path (nothing at hand
    // anchors the authority): the new-certificate column says so too.
    bool SignatureUnchecked(size_t row) const { return rows_.at(row).unchecked; }
    // The CA certificates of the chosen renewal's verified path, issuing CA first, never a
    // root: installed beside the renewal so that clients trusting only the root can build
    // the path. Borrowed from the verifier.
    const std::vector<X509*>& PathCertificates(size_t row) const {
        return rows_.at(row).pathCertificates;
    }

    // A card certificate object that holds the same certificate (the same DER) under the same
    // ID as an object before it: its row deletes it and offers no renewal.
    bool IsExtraCopy(size_t row) const { return rows_.at(row).extraCopy; }

    // The advanced view: label, identifier and "Change" in card mode; "Change" in store mode.
    bool IsAdvancedView() const { return advancedView_; }
    void SetAdvancedView(bool on) { advancedView_ = on; }

    // The certificates behind the link cells. The old certificate's DER is the object's
    // value on the card (also when it could not be decoded) and the encoding of the
    // candidate in store mode; empty when there is none. The shown certificate is the
    // renewed certificate in the new-certificate column, null when that column says none
    // was found.
    X509* OldCertificate(size_t row) const { return rows_.at(row).oldCertificate; }
    std::vector<unsigned char> OldCertificateDer(size_t row) const;
    X509* ShownCertificate(size_t row) const { return rows_.at(row).shownCertificate; }

    // The raw label and identifier of a card row, as read from the card.
    const std::string& RawLabel(size_t row) const { return rows_.at(row).label; }
    const std::string& RawId(size_t row) const { return rows_.at(row).id; }

    // The renewed certificates with the row's public key whose issuer may renew the row's
    // old certificate, in fingerprint order (empty when the row has no key).
    std::vector<RenewalChoice> ChangeCandidates(size_t row) const;
    // Takes one of the row's candidates: the new-certificate cells, the operation and the
    // check box follow. False (nothing changes) when the fingerprint is not a candidate.
    bool ChooseRenewal(size_t row, const std::string& fingerprint);

    // The row's choice (card or store choice map) and its old certificate's fingerprint
    // (empty without one).
    const std::string& RowChoice(size_t row) const { return Choice(rows_.at(row)); }
    const std::string& OwnFingerprint(size_t row) const { return rows_.at(row).ownFingerprint; }

    const CardChoiceMap& CardChoices() const { return cardChoices_; }
    const StoreChoiceMap& StoreChoices() const { return storeChoices_; }
    // The card choices with every unticked row reset: a certificate row to its own
    // fingerprint (no change), a key row to the empty text (nothing to install).
    CardChoiceMap TickedCardChoices() const;

    // The row of a card object; RowCount() when there is none.
    size_t FindRow(CK_OBJECT_HANDLE handle) const;

  private:
    struct Row {
        ProposalRowKind kind = ProposalRowKind::StoreCertificate;
        size_t store = 0;         // position in stores_
        std::string storeChoice;  // store rows: the chosen new fingerprint, empty for none
        CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
        X509* oldCertificate = nullptr;       // borrowed: token content or candidate set
        std::string ownFingerprint;           // of oldCertificate; empty without one
        const EVP_PKEY* publicKey = nullptr;  // borrowed: for "Change"
        X509* shownCertificate = nullptr;     // borrowed: the new-certificate column's
        std::string label;                    // card rows: raw bytes
        std::string id;                       // card rows: hex
        bool checked = false;
        RowOperation operation = RowOperation::None;
        X509* refusedCertificate = nullptr;  // borrowed: all renewals refused, this one told
        RenewalRefusal refusal = RenewalRefusal::None;
        bool unchecked = false;               // the chosen renewal's path was not verified
        bool extraCopy = false;               // card rows: see IsExtraCopy
        std::vector<X509*> pathCertificates;  // of the chosen renewal (borrowed)
        std::array<std::string, kProposalColumnCount> cells;
    };

    void AddCardRows(size_t store);
    void AddStoreRows(size_t store);
    RenewalVerdict Verdict(const Row& row, RenewedEntry entry) const;
    // Of `candidates` (in the order of preference) the first the row's verifier accepts;
    // without one, the first refused is kept on the row with its reason.
    RenewedEntry Choose(Row& row, const std::vector<RenewedEntry>& candidates);
    void Refuse(Row& row, RenewedEntry entry, RenewalRefusal refusal);
    void ReportVerdicts() const;
    std::vector<RenewedEntry> Offered(const Row& row) const;
    const std::string& Choice(const Row& row) const;
    void SetChoice(Row& row, const std::string& fingerprint);
    void ShowNewCertificate(Row& row, X509* certificate);
    void UpdateOperation(Row& row);

    std::vector<ProposalStore> stores_;
    std::optional<size_t> applying_;
    const NewCertificateMap& renewed_;
    RenewalPairing pairing_;
    bool cardMode_ = false;
    bool advancedView_ = false;
    std::vector<Row> rows_;
    std::map<CK_OBJECT_HANDLE, size_t> rowOfHandle_;
    CardChoiceMap cardChoices_;
    StoreChoiceMap storeChoices_;
};
