#pragma once

#include "app/CertificateStore.h"

// A PKCS#12 (PFX/P12) file. Its candidate is the certificate of the file's key when one of
// the accepted issuers issued it; its other certificates are the issuers at hand. A look
// opens it with no password, the empty one or the one given; a renewal asks for the file and
// its password. The file is only read: a renewal writes a new file beside it.
class Pkcs12FileStore final : public CertificateStore {
  public:
    explicit Pkcs12FileStore(StoreSettings settings) : settings_(std::move(settings)) {}

    // The registration's words and places (StoreKind).
    static constexpr const char* kKeyword = "pfx";
    static constexpr const char* kChooserText = "choice.store.pfx";
    static std::string RunText();
    static std::string DocumentLocation(const RenewalSource* seen, const std::string& namedFile);
    // The renewed file beside the old one ("<name>_<YYYYMMDD>.<ext>").
    static std::vector<std::string> FilesWritten(const RenewalSource& source, X509* renewed);

    void Look(std::vector<std::unique_ptr<StoreReading>>& readings,
              std::vector<StoreNotRead>& notRead) override;
    bool Open(UserInterface& ui, StoreReading& reading) override;
    ApplyStatus Apply(const ProposalModel& model, UserInterface& ui,
                      RenewalOutcome& outcome) override;

  private:
    StoreSettings settings_;
};
