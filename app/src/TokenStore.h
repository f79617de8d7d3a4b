#pragma once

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

    void Look(std::vector<std::unique_ptr<StoreReading>>& readings,
              std::vector<StoreNotRead>& notRead) override;
    bool Open(UserInterface& ui, StoreReading& reading) override;
    ApplyStatus Apply(const ProposalModel& model, UserInterface& ui,
                      RenewalOutcome& outcome) override;
    void Finish(StoreReading& reading, const RenewalOutcome& outcome, UserInterface& ui) override;

  private:
    StoreSettings settings_;
};
