#pragma once

#include "app/CertificateStore.h"
#include "app/PersonalStores.h"

// A personal store: the NSS database of one of the user's programs. Candidates are the
// certificates whose private key one of the store's software providers holds and that one
// of the accepted issuers issued; the others are the issuers at hand. A look opens the
// database read-only without logging in; a renewal chooses the store (asking among several
// found), reads it read-only and opens it for writing only to make the chosen changes.
class NssDatabaseStore final : public CertificateStore {
  public:
    explicit NssDatabaseStore(StoreSettings settings) : settings_(std::move(settings)) {}

    // The registration's words and places (StoreKind).
    static constexpr const char* kKeyword = "personal";
    static constexpr const char* kChooserText = "choice.store.personal";
    static std::string RunText();
    static std::string DocumentLocation(const RenewalSource* seen, const std::string& namedFile);
    // The store found, or the one the person chooses among several, or all of them at once.
    static bool PlanRenewal(StoreKindId self, UserInterface& ui, const WorkflowServices& services,
                            RunPlan& plan);

    void Look(std::vector<std::unique_ptr<StoreReading>>& readings,
              std::vector<StoreNotRead>& notRead) override;
    bool Open(UserInterface& ui, StoreReading& reading) override;
    ApplyStatus Apply(const ProposalModel& model, UserInterface& ui,
                      RenewalOutcome& outcome) override;

  private:
    StoreSettings settings_;
    PersonalStoreEntry entry_;  // the store a renewal works on
};
