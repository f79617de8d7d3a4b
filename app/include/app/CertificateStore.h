#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/AcceptedIssuerNames.h"
#include "app/CertificateCheck.h"
#include "app/ProposalModel.h"
#include "app/RenewalOutcome.h"
#include "app/StoreKinds.h"
#include "app/StoreReading.h"
#include "app/UserInterface.h"
#include "app/WorkflowServices.h"

// One kind of certificate store (the NSS database, the PKCS#12 file, the token) behind one
// seam that the renewal and the check share: both read through it, pair what they read with
// the same lookup and the same proposals, and only a renewal applies changes through it.
//
// A store kind is one class implementing this interface (with the static words and places
// StoreKind takes from it) and one line in the table of kinds in CertificateStores.cpp.

struct PlannedStore;
struct RunPlan;
struct CardModules;

// A store that a look could not read, and why, typed so that each front end words it.
struct StoreNotRead {
    CheckStore store;
    FailureReason reason;
    // The request itself is wrong (a --token that fits no token, or several): the check
    // stops with `reason` as a usage error instead of listing the store as not checked.
    bool usageError = false;
};

// What a store kind may need from outside: the workflow's services (openers, module paths,
// the personal-store finder), the accepted issuers, and for a look the secrets given up
// front and the token's name.
struct StoreSettings {
    const WorkflowServices* services = nullptr;  // borrowed; outlives the store
    IssuerNameSet issuerNames;
    // The store to read: for a look always; for a renewal of a PKCS#12 file the file, when
    // it was named before the run (otherwise the person chooses it).
    CheckStore where;
    // A renewal of the personal store: the one to change when it was chosen before (its
    // opener and in-use probe); otherwise the store asks among those the services find.
    std::optional<PersonalStoreEntry> personalStore;
    std::optional<SecretString> pfxPassword;  // a look: tried on a PFX file that needs one
    std::string cardFallbackModule;           // a look: p11-kit's proxy, or empty
    std::string tokenName;                    // only this token (label or URI)
    // The card modules tried already in this run (each token of a run over every token);
    // null: the store tries them itself.
    std::shared_ptr<const CardModules> cardModules;
};

class CertificateStore {
  public:
    virtual ~CertificateStore() = default;
    CertificateStore(const CertificateStore&) = delete;
    CertificateStore& operator=(const CertificateStore&) = delete;

    // Reads the store for a look: asks for nothing, writes nothing, logs into nothing. One
    // reading per store found (for a card module, per token); a store that cannot be read
    // is added to `notRead`.
    virtual void Look(std::vector<std::unique_ptr<StoreReading>>& readings,
                      std::vector<StoreNotRead>& notRead) = 0;

    // Opens the store for a renewal, asking the person through `ui` where it needs to (the
    // file, the password, the token, the PIN), and reads it into `reading`. False when the
    // run stops: the message was shown through `ui` (none for a cancelled question).
    virtual bool Open(UserInterface& ui, StoreReading& reading) = 0;

    // Carries out the ticked rows of `model` (built over what Open read, with the renewed
    // certificates it borrows) and records one AppliedChange per change in `outcome`,
    // cleared first. Failures travel in the changes; nothing is shown but through `ui`.
    virtual ApplyStatus Apply(const ProposalModel& model, UserInterface& ui,
                              RenewalOutcome& outcome) = 0;

    // After a confirmed renewal, with the changes known: what the kind does last (the card
    // closes its session and tidies the personal store's copies). Nothing by default.
    virtual void Finish(StoreReading& reading, const RenewalOutcome& outcome, UserInterface& ui);

    // The registration's answers for a kind that does not give its own (StoreKind).
    static constexpr bool kEndsWithResultWindow = true;
    static constexpr bool kPairsEveryKey = false;
    static std::vector<std::string> FilesWritten(const RenewalSource& source, X509* renewed);
    // A renewal of one store of the kind; the store asks where it is when it opens.
    static bool PlanRenewal(StoreKindId self, UserInterface& ui, const WorkflowServices& services,
                            RunPlan& plan);
    // In a run over every store, a planned store stands for itself.
    static bool ListEvery(const PlannedStore& planned, UserInterface& ui,
                          const WorkflowServices& services, std::vector<PlannedStore>& stores);

  protected:
    CertificateStore() = default;

    // The ticked rows that replace a store certificate (the NSS database and the PKCS#12
    // file make no other change), in row order; their old certificates are noted in
    // `outcome` as attempted.
    static std::vector<size_t> TickedReplacements(const ProposalModel& model,
                                                  RenewalOutcome& outcome);
    // For a file that holds one certificate: the ticked replacement whose old certificate
    // has the lowest fingerprint (all are noted in `outcome` as attempted); none when no
    // replacement is ticked.
    static std::optional<size_t> OneTickedReplacement(const ProposalModel& model,
                                                      RenewalOutcome& outcome);
};

// The store of `kind` with `settings`; never null.
std::unique_ptr<CertificateStore> MakeCertificateStore(StoreKindId kind, StoreSettings settings);
