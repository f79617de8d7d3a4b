/*
 * Drives the certificate refresh application in-process for desktop tests and inspects what it
 * leaves behind. A run is configured through process-wide environment variables: the DesktopRun
 * constructor points them at a fresh NSS database and an event log, StartRepository brings up a
 * server holding renewed certificates, and DesktopCard selects the SoftHSM module. These must be
 * in place before Run starts the application, while steps queued on a ModalDriver answer its
 * dialogs. Afterwards Events, the NSS fingerprints and the card's certificate bytes show the
 * outcome.
 */
#include "DesktopRunKit.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "certs/Fingerprint.h"
#include "support/CertFactory.h"
#include "support/Process.h"
#include "token/Command.h"
#include "ui/CCertRefreshApp.h"
#include "ui/CCertRefreshDlg.h"
#include "ui/DesktopWorkflow.h"

namespace {

// Binary mode matters because the same reader serves both the text log and DER files. A file that
// cannot be opened yields an empty string, not an error.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

namespace DesktopTest {

// Leaves an initialised NSS database in the directory, creating the directory first because
// certutil -N expects it to exist. With a password, certutil takes it from a file so that it does
// not prompt; the file is removed once the database exists.
PersonalDatabase::PersonalDatabase(std::filesystem::path directory, std::string password)
    : directory_(std::move(directory)), password_(std::move(password)) {
    std::filesystem::create_directories(directory_);
    if (password_.empty()) {
        RunCommandOrThrow({"certutil", "-N", "-d", Spec(), "--empty-password"});
        return;
    }
    const std::filesystem::path file = directory_ / "password.txt";
    TestSupport::WriteFile(file, password_ + "\n");
    RunCommandOrThrow({"certutil", "-N", "-d", Spec(), "-f", file.string()});
    std::filesystem::remove(file);
}

// Goes through PKCS#12 because certutil does not import a bare private key, whereas pk12util
// brings in key and certificate together. The nickname is fixed at the export step by -name. The
// intermediate files have fixed names, so imports into one directory must not overlap.
void PersonalDatabase::ImportWithKey(const std::string& nickname, EVP_PKEY* key,
                                     X509* certificate) const {
    const std::filesystem::path keyPem = directory_ / "import.key.pem";
    const std::filesystem::path certPem = directory_ / "import.cert.pem";
    const std::filesystem::path p12 = directory_ / "import.p12";
    TestSupport::WritePrivateKeyPemFile(keyPem, key);
    TestSupport::WritePemFile(certPem, certificate);
    const TestSupport::ProcessResult exported = TestSupport::RunOpenssl(
        {"pkcs12", "-export", "-in", certPem.string(), "-inkey", keyPem.string(), "-name", nickname,
         "-out", p12.string(), "-passout", "pass:import"});
    if (exported.exitCode != 0) throw std::runtime_error("openssl pkcs12: " + exported.errors);
    // -W must match the -passout value used for the export, while -K is the password of the
    // database itself.
    RunCommandOrThrow(
        {"pk12util", "-i", p12.string(), "-d", Spec(), "-W", "import", "-K", password_});
    for (const auto& file : {keyPem, certPem, p12}) std::filesystem::remove(file);
}

// A nickname certutil cannot list gives an empty set, so callers can test for absence without
// catching anything. Identical certificates collapse into one entry.
std::set<std::string> PersonalDatabase::Fingerprints(const std::string& nickname) const {
    std::set<std::string> fingerprints;
    const TestSupport::ProcessResult listed =
        TestSupport::RunProcess({"certutil", "-L", "-d", Spec(), "-n", nickname, "-a"});
    if (listed.exitCode != 0) return fingerprints;
    // Every PEM block certutil prints for the nickname.
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    const std::string end = "-----END CERTIFICATE-----";
    // Searching again from at + 1 steps off the current header and lands on the next one. The
    // footer is 25 characters long, so a block with at = 0 and stop = 1000 is cut as 1025
    // characters, footer included.
    for (size_t at = listed.output.find(begin); at != std::string::npos;
         at = listed.output.find(begin, at + 1)) {
        const size_t stop = listed.output.find(end, at);
        if (stop == std::string::npos) break;
        const X509Ptr certificate =
            TestSupport::FromPem(listed.output.substr(at, stop + end.size() - at) + "\n");
        if (certificate) fingerprints.insert(GetCertificateFingerprint(certificate.get()));
    }
    return fingerprints;
}

// Listing keys needs the database password, so it is supplied by file for the duration of the
// command. An empty password becomes a file with just a newline.
std::string PersonalDatabase::KeyListing() const {
    const std::filesystem::path file = directory_ / "password.txt";
    TestSupport::WriteFile(file, password_ + "\n");
    const std::string listing =
        RunCommandOrThrow({"certutil", "-K", "-d", Spec(), "-f", file.string()});
    std::filesystem::remove(file);
    return listing;
}

// A missing button records a test failure but does not stop the test, and the null pointer is
// still returned.
QPushButton* Button(QWidget& widget, const char* name) {
    QPushButton* button = widget.findChild<QPushButton*>(QString::fromLatin1(name));
    EXPECT_NE(button, nullptr) << name;
    return button;
}

void TypeFileName(QFileDialog& dialog, const std::filesystem::path& file) {
    auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    // ASSERT_NE leaves the function on failure, which is why this helper has to return void.
    ASSERT_NE(name, nullptr);
    name->setText(QString::fromStdString(file.string()));
    // accept() is protected in QFileDialog but public in QDialog; the call is virtual, so the cast
    // changes access and not behaviour.
    static_cast<QDialog&>(dialog).accept();  // QFileDialog's own accept()
}

ModalDriver& ChooseStore(ModalDriver& driver, int position) {
    return driver.Then<CCertRefreshDlg>([position](CCertRefreshDlg& dialog) {
        dialog.storeCombo()->setCurrentIndex(position);
        Button(dialog, "okButton")->click();
    });
}

ModalDriver& OpenFile(ModalDriver& driver, const std::filesystem::path& file,
                      QStringList& filters) {
    // The path is copied into the step, but filters is captured by reference: it must outlive the
    // step and is filled only when the step runs.
    return driver.Then<QFileDialog>([file, &filters](QFileDialog& dialog) {
        filters = dialog.nameFilters();
        EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptOpen);
        TypeFileName(dialog, file);
    });
}

// Certificates are staged beside the archive, so out.zip uses the folder out-files. The -j option
// drops directory names, leaving entries such as renewed-0.der at the top level.
void WriteCertificateZip(const std::filesystem::path& zipFile,
                         const std::vector<X509*>& certificates) {
    const std::filesystem::path staging =
        zipFile.parent_path() / (zipFile.stem().string() + "-files");
    std::filesystem::create_directories(staging);
    std::vector<std::string> command = {"zip", "-q", "-j", zipFile.string()};
    for (size_t i = 0; i < certificates.size(); ++i) {
        const std::filesystem::path file = staging / ("renewed-" + std::to_string(i) + ".der");
        TestSupport::WriteDerFile(file, certificates[i]);
        command.push_back(file.string());
    }
    RunCommandOrThrow(command);
}

}  // namespace DesktopTest

DesktopRun::DesktopRun() {
    setenv("CERTREFRESH_EVENT_LOG", Path("events.log").c_str(), 1);
    const std::filesystem::path store = Path("nssdb");
    std::filesystem::create_directories(store);
    RunCommandOrThrow({"certutil", "-N", "-d", "sql:" + store.string(), "--empty-password"});
    UseNssDatabase("sql:" + store.string());
    TestSupport::BypassProxies();
}

// The environment belongs to the whole process, so variables left set would leak into the next
// test. This includes the module path set by DesktopCard. They are removed, not restored to
// earlier values.
DesktopRun::~DesktopRun() {
    for (const char* variable :
         {"CERTREFRESH_EVENT_LOG", "CERTREFRESH_NSSDB", "CERTREFRESH_REPOSITORY_URL",
          "CERTREFRESH_CA_FILE", "CERTREFRESH_PKCS11_MODULE"}) {
        unsetenv(variable);
    }
}

void DesktopRun::UseNssDatabase(const std::string& spec) {
    setenv("CERTREFRESH_NSSDB", spec.c_str(), 1);
}

void DesktopRun::StartRepository(const std::vector<X509*>& renewed) {
    // Each repository gets folders of its own: a new server never reads an old one's files.
    repository_.reset();
    const std::string name = "repository-" + std::to_string(++repositories_);
    const std::filesystem::path certs = Path(name + "-certs");
    std::filesystem::create_directories(certs);
    for (size_t i = 0; i < renewed.size(); ++i) {
        TestSupport::WriteDerFile(certs / ("renewed-" + std::to_string(i) + ".der"), renewed[i]);
    }
    TestSupport::RepoServerOptions options;
    options.folder = Path(name);
    std::filesystem::create_directories(options.folder);
    options.makePkiFolder = Path(name + "-pki");
    options.certsDir = certs;
    repository_.emplace(options);
    TestSupport::UseRepositoryServer(*repository_, *options.makePkiFolder / "ca.pem");
}

int DesktopRun::Run(const std::vector<std::string>& arguments) {
    // The pointers borrow from arguments, which outlives the application object. One argument
    // gives a count of two, as the program name comes first.
    std::vector<const char*> argv = {"certrefresh"};
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    CCertRefreshApp application(static_cast<int>(argv.size()), argv.data());
    // The runner is built from the application's own command line, so it can only be installed
    // after construction, and it must be there before InitInstance.
    application.SetWorkflowRunner(MakeDesktopWorkflowRunner(application.CommandLineTail()));
    return application.InitInstance();
}

std::vector<std::string> DesktopRun::Events() const {
    std::vector<std::string> events;
    std::istringstream lines(ReadText(Path("events.log")));
    for (std::string line; std::getline(lines, line);) {
        // Drops everything up to the first blank, so "123 started ok" becomes "started ok". A line
        // without a blank is kept whole, and a log that was never written gives no events.
        const size_t blank = line.find(' ');
        events.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
    }
    return events;
}

DesktopCard::DesktopCard() {
    setenv("CERTREFRESH_PKCS11_MODULE", SoftHsmToken::kModulePath, 1);
}

// The counter advances on each call, giving object-1.der, then object-2.der, so no object
// overwrites the file of an earlier one.
std::string DesktopCard::NextFile(const std::string& extension) {
    return token_.File("object-" + std::to_string(++files_) + "." + extension);
}

// Stores the two halves as separate token objects. The shared id is what ties them, and a
// certificate written under the same id, together.
void DesktopCard::WriteKeyPair(EVP_PKEY* key, const std::string& idHex, const std::string& label) {
    const std::string privateKey = NextFile("der");
    TestSupport::WritePrivateKeyDerFile(privateKey, key);
    token_.WriteObject(privateKey, "privkey", idHex, label);

    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself, so the bytes are copied out
    // and the buffer is released with OPENSSL_free.
    const int length = i2d_PUBKEY(key, &der);
    if (length <= 0) throw std::runtime_error("cannot encode the public key");
    const std::vector<unsigned char> publicKeyDer(der, der + length);
    OPENSSL_free(der);
    const std::string publicKey = NextFile("der");
    TestSupport::WriteFile(publicKey, publicKeyDer);
    token_.WriteObject(publicKey, "pubkey", idHex, label);
}

void DesktopCard::WriteCertificate(X509* certificate, const std::string& idHex,
                                   const std::string& label) {
    const std::string file = NextFile("der");
    TestSupport::WriteDerFile(file, certificate);
    token_.WriteObject(file, "cert", idHex, label);
}

std::vector<unsigned char> DesktopCard::CertificateValue(const std::string& idHex) const {
    const std::string file = token_.File("read-" + idHex + ".der");
    token_.Pkcs11Tool({"--read-object", "--type", "cert", "--id", idHex, "--output-file", file});
    const std::string bytes = ReadText(file);
    return {bytes.begin(), bytes.end()};
}

std::string DesktopCard::SlotDescription() const {
    // "Slot 0 (0x1d2c): SoftHSM slot ID 0x1d2c" followed by the token's lines.
    const std::string listing =
        RunCommandOrThrow({"pkcs11-tool", "--module", SoftHsmToken::kModulePath, "--list-slots"});
    std::istringstream lines(listing);
    std::string description;
    // Remembers the latest slot header until a token label line matches, since the header comes
    // before its token's lines. In the sample above "): " is found at 14, so the description
    // starts at 17: "SoftHSM slot ID 0x1d2c".
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Slot ", 0) == 0) {
            const size_t colon = line.find("): ");
            description = colon == std::string::npos ? "" : line.substr(colon + 3);
        } else if (line.find("token label") != std::string::npos &&
                   line.find(": " + token_.label()) != std::string::npos) {
            return description;
        }
    }
    throw std::runtime_error("the token's slot is not listed:\n" + listing);
}
