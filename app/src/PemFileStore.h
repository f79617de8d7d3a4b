#pragma once

#include <string>
#include <vector>

#include "app/CertificateStore.h"

// A certificate file as curl, git, OpenVPN and NetworkManager take it: one certificate in
// PEM or DER, in PEM optionally followed by its chain. The key lives elsewhere, so the
// certificate is paired by its public key alone and nothing secret is asked. Its candidate
// is the file's first certificate when one of the accepted issuers issued it; the chain's
// certificates are the issuers at hand. The file is only read: a renewal writes a new file
// beside it ("<name>_<YYYYMMDD>.<ext>", the same encoding, the chain after the certificate).
class PemFileStore final : public CertificateStore {
  public:
    explicit PemFileStore(StoreSettings settings) : settings_(std::move(settings)) {}

    // The registration's words and places (StoreKind).
    static constexpr const char* kKeyword = "pem";
    static constexpr const char* kChooserText = "choice.store.pem";
    static std::string RunText();
    static std::string DocumentLocation(const RenewalSource* seen, const std::string& namedFile);
    static std::vector<std::string> FilesWritten(const RenewalSource& source, X509* renewed);

    void Look(std::vector<std::unique_ptr<StoreReading>>& readings,
              std::vector<StoreNotRead>& notRead) override;
    bool Open(UserInterface& ui, StoreReading& reading) override;
    ApplyStatus Apply(const ProposalModel& model, UserInterface& ui,
                      RenewalOutcome& outcome) override;

  private:
    StoreSettings settings_;
    // What Open read, for Apply: the file and its encoding; its chain stays in the
    // reading's issuer certificates, in the file's order.
    std::string path_;
    bool pem_ = true;
    std::vector<X509*> chain_;  // borrowed from the reading's issuer certificates
};
