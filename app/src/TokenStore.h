#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/CardModules.h"
#include "app/CertificateStore.h"

// A smart card or token reached through a PKCS#11 module, one session at a time. Its
// candidates are every certificate object and every public key without one (no issuer
// filter applies on the card). A look reads every initialised, writable token of the
// module (or only the one its name picks) in a read-only session without login; a renewal
// chooses one token, logs in and keeps the session open until Finish.
class TokenStore final : public CertificateStore {
  public:
    explicit TokenStore(StoreSettings settings) : settings_(std::move(settings)) {}

    // The registration's words and places (StoreKind).
    static constexpr const char* kKeyword = "card";
    static constexpr const char* kChooserText = "choice.store.card";
    // The run ends with the advice to re-insert the token, not with the result window.
    static constexpr bool kEndsWithResultWindow = false;
    // Every key of the token is a row, also one without a certificate.
    static constexpr bool kPairsEveryKey = true;
    static std::string RunText();
    static std::string DocumentLocation(const RenewalSource* seen, const std::string& namedFile);

    // Every token a renewal could change, for a run over every token: each one's name (a
    // URI that fits it alone) and label, and the modules tried, which each token's store
    // takes in its settings (`cardModules`, `tokenName`) instead of trying them again. A
    // token named beforehand through `ui` (PreselectToken) is the only one; `stopped` when
    // the name fits none (the front end has said so).
    struct EveryToken {
        std::string name;
        std::string label;
    };
    struct EveryTokenList {
        std::shared_ptr<const CardModules> modules;
        std::vector<EveryToken> tokens;
        bool stopped = false;
    };
    static EveryTokenList FindEveryToken(const WorkflowServices& services, UserInterface& ui);
    // Every token found, each its own store with its own session and PIN (the modules tried
    // once for the run); without any, the one planned store, which says why when it opens.
    static bool ListEvery(const PlannedStore& planned, UserInterface& ui,
                          const WorkflowServices& services, std::vector<PlannedStore>& stores);

    void Look(std::vector<std::unique_ptr<StoreReading>>& readings,
              std::vector<StoreNotRead>& notRead) override;
    bool Open(UserInterface& ui, StoreReading& reading) override;
    ApplyStatus Apply(const ProposalModel& model, UserInterface& ui,
                      RenewalOutcome& outcome) override;
    void Finish(StoreReading& reading, const RenewalOutcome& outcome, UserInterface& ui) override;

  private:
    StoreSettings settings_;
};
