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

    void Look(std::vector<std::unique_ptr<StoreReading>>& readings,
              std::vector<StoreNotRead>& notRead) override;
    bool Open(UserInterface& ui, StoreReading& reading) override;
    ApplyStatus Apply(const ProposalModel& model, UserInterface& ui,
                      RenewalOutcome& outcome) override;
    void Finish(StoreReading& reading, const RenewalOutcome& outcome, UserInterface& ui) override;

  private:
    StoreSettings settings_;
};
