#pragma once

// The whole desktop program in this process: the application object with the desktop
// runner, started with a command line, in a private folder that holds its events, its
// personal store and whatever a test needs; the local HTTPS repository on request; a
// SoftHSM2 token as the card.

#include <openssl/evp.h>
#include <openssl/x509.h>

class QFileDialog;
class QPushButton;
class QWidget;

#include <QStringList>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ModalDriver.h"
#include "support/RepoServer.h"
#include "support/TempDir.h"
#include "token/SoftHsmToken.h"

class DesktopRun {
  public:
    DesktopRun();
    ~DesktopRun();
    DesktopRun(const DesktopRun&) = delete;
    DesktopRun& operator=(const DesktopRun&) = delete;

    std::filesystem::path Path(const std::string& name) const { return folder_ / name; }

    // The personal store the program opens (CERTREFRESH_NSSDB): an empty database made
    // with certutil unless a test names another.
    void UseNssDatabase(const std::string& spec);

    // Starts the local repository answering with these certificates by key identifier.
    void StartRepository(const std::vector<X509*>& renewed);

    // certrefresh with these arguments after the program name, until it ends.
    int Run(const std::vector<std::string>& arguments = {});

    // The event lines written so far without their times: "<type> <text>".
    std::vector<std::string> Events() const;

  private:
    TestSupport::TempDir folder_{"certrefresh-desktop"};
    std::optional<TestSupport::RepoServer> repository_;
    int repositories_ = 0;
};

namespace DesktopTest {

// An NSS database made with certutil, without password, holding what a test imports.
class PersonalDatabase {
  public:
    // `password` empty: a database without password.
    explicit PersonalDatabase(std::filesystem::path directory, std::string password = {});

    std::string Spec() const { return "sql:" + directory_.string(); }
    // A certificate with its private key under `nickname` (pk12util).
    void ImportWithKey(const std::string& nickname, EVP_PKEY* key, X509* certificate) const;
    // The fingerprints of the certificates certutil lists under `nickname`.
    std::set<std::string> Fingerprints(const std::string& nickname) const;
    // certutil -K: the private keys.
    std::string KeyListing() const;

  private:
    std::filesystem::path directory_;
    std::string password_;
};

// Steps a person takes in the program's windows, for a ModalDriver.
// The push button called `name` in `widget` (a failure when there is none).
QPushButton* Button(QWidget& widget, const char* name);
// Types a full path into a file dialog and accepts it.
void TypeFileName(QFileDialog& dialog, const std::filesystem::path& file);
// Chooses the store at `position` in the store choice and presses OK.
ModalDriver& ChooseStore(ModalDriver& driver, int position);
// Picks `file` in the open-file dialog, recording its filters.
ModalDriver& OpenFile(ModalDriver& driver, const std::filesystem::path& file, QStringList& filters);

// A ZIP archive made by the zip command with one DER file per certificate.
void WriteCertificateZip(const std::filesystem::path& zipFile,
                         const std::vector<X509*>& certificates);

}  // namespace DesktopTest

// A SoftHSM2 token with key pairs and certificates written by pkcs11-tool.
class DesktopCard {
  public:
    DesktopCard();

    void WriteKeyPair(EVP_PKEY* key, const std::string& idHex, const std::string& label);
    void WriteCertificate(X509* certificate, const std::string& idHex, const std::string& label);

    // The DER value of the certificate object with this ID, as pkcs11-tool reads it.
    std::vector<unsigned char> CertificateValue(const std::string& idHex) const;
    std::string ListObjects() const { return token_.ListObjects(); }
    // The description of the token's slot, as the slot list shows it.
    std::string SlotDescription() const;
    const std::string& Pin() const { return token_.userPin(); }

  private:
    std::string NextFile(const std::string& extension);

    SoftHsmToken token_;
    int files_ = 0;
};
