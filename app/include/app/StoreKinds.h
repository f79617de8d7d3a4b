#pragma once

#include <openssl/x509.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

class CertificateStore;
class UserInterface;
struct RenewalSource;
struct PlannedStore;
struct RunPlan;
struct StoreSettings;
struct WorkflowServices;

// The store kinds: where the certificates to renew live. The one enumeration of kinds; every
// question whose answer differs between them is asked of the kind's registration (StoreKind),
// never by comparing with a value of this.
enum class StoreKindId {
    NssDatabase,  // the personal certificate store: an NSS database of the user's programs
    PfxFile,      // a PFX/P12 (PKCS#12) file
    Token,        // a smart card or token reached through its PKCS#11 module
    PemFile,      // a PEM or DER certificate file (curl, git, OpenVPN, NetworkManager)
};

// One registered store kind: everything the workflow, the records and the front ends need to
// know of a kind, so that none of them decides by the kind itself. Each kind's class gives
// its own words, places and answers (see Register in CertificateStores.cpp).
struct StoreKind {
    StoreKindId id;
    // The kind's word in records, JSON documents and certrefresh-cli's --store.
    const char* keyword;
    // The key of its entry's text in the desktop store choice (dialog_texts.tsv).
    const char* chooserText;
    // A confirmed renewal of the kind ends with the result window (the card's end is the
    // re-insertion advice instead).
    bool endsWithResultWindow;
    // The proposals pair every key the store holds, also one without a certificate, and
    // keep the first renewal of a certificate (the card); otherwise only certificates, and
    // the last renewal.
    bool pairsEveryKey;
    // How the run-start event names the store.
    std::string (*runText)();
    // Where a run's document says the store is: `seen` is the source the renew step showed
    // (nullptr when the run stopped before it or showed several stores), `namedFile` the
    // file named before the run (absolute; empty when none was).
    std::string (*documentLocation)(const RenewalSource* seen, const std::string& namedFile);
    // The files a renewal of `source` writes to install `renewed` (a renewed PKCS#12 file
    // beside the old one); none for a kind that changes the store in place.
    std::vector<std::string> (*filesWritten)(const RenewalSource& source, X509* renewed);
    // Plans a renewal of this kind (`self`) into `plan`: the one store, or the stores the
    // person chooses among those the kind finds. False when the run stops (told through
    // `ui`; nothing for a cancelled question).
    bool (*planRenewal)(StoreKindId self, UserInterface& ui, const WorkflowServices& services,
                        RunPlan& plan);
    // A run over every store: the stores one planned store of this kind stands for (each
    // token a card module offers), appended to `stores`. False when the run stops (told
    // through `ui`; nothing for a cancelled question).
    bool (*listEvery)(const PlannedStore& planned, UserInterface& ui,
                      const WorkflowServices& services, std::vector<PlannedStore>& stores);
    // The store of this kind with `settings`; never null.
    std::unique_ptr<CertificateStore> (*make)(StoreSettings settings);
};

// Every registered kind, in the order of the store choice.
std::span<const StoreKind> StoreKinds();

// The registered kind of `id` (the first kind for a value no kind registers).
const StoreKind& StoreKindFor(StoreKindId id);

// The kind at a position of the store choice; positions no kind has mean the first kind.
StoreKindId StoreKindAtPosition(int position);

// The kind whose keyword is `keyword`; nothing for a word no kind uses.
const StoreKind* StoreKindNamed(const std::string& keyword);

// The keywords of every kind, in registration order, joined by `separator`
// ("personal|pfx|card").
std::string StoreKindKeywords(const std::string& separator);
