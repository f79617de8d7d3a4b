// Applying the proposals in store mode: an NSS database made with certutil and pk12util,
// a PKCS#12 file made with the openssl command, and the "Nothing to do!" answer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "InMemoryPersonalStore.h"
#include "ProposalTestKit.h"
#include "ScriptedUserInterface.h"
#include "app/ApplyRenewal.h"
#include "app/ProposalModel.h"
#include "certs/Fingerprint.h"
#include "stores/NssPersonalStore.h"
#include "stores/OpenSslProviders.h"
#include "support/CertFactory.h"
#include "support/Process.h"
#include "support/TempDir.h"

using namespace ProposalTest;
using namespace TestSupport;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

namespace {

// The legacy algorithms the renewed PKCS#12 files are written with stay available for the
// whole test program, as in the application.
class ProvidersEnvironment : public ::testing::Environment {
  public:
    // GoogleTest calls SetUp before the first test and TearDown after the last, so one set of
    // providers serves every test in the program.
    void SetUp() override { providers_ = std::make_unique<OpenSslProviders>(); }
    void TearDown() override { providers_.reset(); }

  private:
    std::unique_ptr<OpenSslProviders> providers_;
};
// Initialising this global registers the environment before main runs the tests. GoogleTest takes
// ownership of the object, so it must not be deleted here, and the pointer itself is not read
// again.
[[maybe_unused]] ::testing::Environment* const g_providers =
    ::testing::AddGlobalTestEnvironment(new ProvidersEnvironment);

// A failed command is reported with its output but does not stop the test, because the caller
// still gets the result back.
ProcessResult RunChecked(const std::vector<std::string>& argv) {
    ProcessResult result = RunProcess(argv);
    EXPECT_EQ(result.exitCode, 0) << argv[0] << ": " << result.output << result.errors;
    return result;
}

// Certutil can end its PEM lines with CR LF, while the PEM text it is compared with uses LF alone.
std::string WithoutCarriageReturns(std::string text) {
    std::erase(text, '\r');
    return text;
}

// An old certificate with its key, and its renewal.
struct Identity {
    // Only `old` is owned here. The key is borrowed, and the renewal belongs to the fixture's
    // `renewed` set, so an Identity must not outlive the fixture.
    EVP_PKEY* key = nullptr;
    X509Ptr old;
    X509* renewal = nullptr;
};

class StoreApplyTest : public ::testing::Test {
  protected:
    void SetUp() override { UseEnglish(); }

    // The shared key is what links the two certificates. The old one is still valid, from -300 to
    // 20, and the renewal runs from -1 to 400.
    Identity MakeIdentity(EVP_PKEY* key, const std::string& name) {
        Identity identity;
        identity.key = key;
        identity.old = MakeCert(key, -300, 20, Ku::kDigitalSignature, name);
        identity.renewal = renewed.Add(MakeCert(key, -1, 400, Ku::kDigitalSignature, name));
        return identity;
    }

    // The old certificate and its key as a PKCS#12 file made by the openssl command, with
    // `name` as file name and friendly name.
    fs::path ExportPkcs12(const Identity& identity, const std::string& name,
                          const std::string& password) {
        const fs::path key = folder / (name + ".key.pem");
        const fs::path certificate = folder / (name + ".pem");
        WritePrivateKeyPemFile(key, identity.key);
        WritePemFile(certificate, identity.old.get());
        const fs::path file = folder / (name + ".p12");
        // The friendly name given here becomes the nickname when pk12util imports the file, and
        // the NSS test later looks the certificate up by it.
        RunChecked({"openssl", "pkcs12", "-export", "-inkey", key.string(), "-in",
                    certificate.string(), "-name", name, "-passout", "pass:" + password, "-out",
                    file.string()});
        return file;
    }

    // Passes the fixture's one `outcome` each time, so a second call in the same test receives
    // what the first one left in it.
    ApplyStatus Apply(ProposalModel& model, const RenewalSource& source,
                      const PersonalStoreOpener& open) {
        return ApplyRenewal(model, source, renewed.Map(), ui, outcome, open);
    }

    TempDir folder;
    RenewedSet renewed;
    ScriptedUserInterface ui;
    RenewalOutcome outcome;
};

}  // namespace

TEST_F(StoreApplyTest, NothingTickedShowsNothingToDoAndTheStepStaysOpen) {
    const Identity identity = MakeIdentity(EcKey(0), "User");
    const CertificateSet candidates{identity.old.get()};
    const RenewalSource source = RenewalSource::ForPersonalStore(candidates);
    ProposalModel model(source, renewed.Map());
    // The test and the opener share this content, so the test can look into the store after the
    // renewal has been applied.
    auto content = std::make_shared<InMemoryStoreContent>();
    content->Add(ToDer(identity.old.get()), KeyProviderInfo{"container", "provider", 1, 0, {}, 1});

    // The person first clears the row and presses OK, then ticks it and presses OK again.
    std::vector<ApplyStatus> answers;
    // Keeps both answers in order and ends the step with OK only if the second press was Applied.
    ui.renewStep = [&](ProposalModel& shown, const std::function<ApplyStatus()>& apply) {
        shown.SetChecked(0, false);
        answers.push_back(apply());
        shown.SetChecked(0, true);
        answers.push_back(apply());
        return answers.back() == ApplyStatus::Applied;
    };
    // Going through RunRenewStep lets the script above press OK twice on the same model, each
    // press running the real ApplyRenewal.
    EXPECT_TRUE(ui.RunRenewStep(
        model, [&] { return Apply(model, source, InMemoryPersonalStoreOpener(content)); }));

    EXPECT_THAT(answers, ElementsAre(ApplyStatus::NothingToDo, ApplyStatus::Applied));
    // One message for two presses: the second, which had work to do, showed none.
    EXPECT_THAT(ui.messages, ElementsAre(ShownMessage{"Nothing to do!", MessageIcon::Information}));
    EXPECT_THAT(ui.taskRuns, IsEmpty());
    // The second press started from a cleared outcome and replaced the certificate.
    EXPECT_THAT(outcome.processedCertificates, ElementsAre(identity.old.get()));
    EXPECT_EQ(
        outcome.renewedFingerprints,
        (RenewedFingerprintMap{{Fingerprint(identity.old.get()), Fingerprint(identity.renewal)}}));
    // The renewal is there exactly once and the old certificate is gone, so it was a replacement
    // and not an addition.
    EXPECT_EQ(content->FindByFingerprint(Fingerprint(identity.renewal)).size(), 1u);
    EXPECT_THAT(content->FindByFingerprint(Fingerprint(identity.old.get())), IsEmpty());
}

// No renewal is added to `renewed`, so the tick alone must not lead to any work.
TEST_F(StoreApplyTest, RowWithoutRenewalIsNothingToDo) {
    X509Ptr lonely = MakeCert(EcKey(1), -300, 20);
    const CertificateSet candidates{lonely.get()};
    const RenewalSource source = RenewalSource::ForPersonalStore(candidates);
    ProposalModel model(source, renewed.Map());
    model.SetChecked(0, true);  // ticked, but there is nothing to replace it with
    // The opener only sets this flag and returns a null store; the flag staying false proves that
    // the answer was reached without opening the store.
    bool opened = false;
    EXPECT_EQ(Apply(model, source,
                    [&](long&) {
                        opened = true;
                        return PersonalStorePtr();
                    }),
              ApplyStatus::NothingToDo);
    EXPECT_FALSE(opened);
    EXPECT_THAT(outcome.processedCertificates, IsEmpty());
}

// Imports two identities into a real NSS database, unticks one, applies the other, and then lets
// certutil judge the result independently of the code under test.
TEST_F(StoreApplyTest, NssDatabaseGetsTheTickedRenewalsBoundToTheOldKeys) {
    // The sql: prefix selects the SQLite format of NSS databases. It is part of the database name
    // only, so the folder is created from the plain path.
    const std::string database = "sql:" + (folder / "db").string();
    fs::create_directories(folder / "db");
    // With an empty password, the later certutil and pk12util calls have no database password to
    // ask for.
    RunChecked({"certutil", "-N", "-d", database, "--empty-password"});
    const Identity ticked = MakeIdentity(EcKey(0), "Ticked User");
    const Identity unticked = MakeIdentity(EcKey(1), "Unticked User");
    // The x after -W is the password of the PKCS#12 file and has to match the one given to
    // ExportPkcs12.
    RunChecked({"pk12util", "-i", ExportPkcs12(ticked, "Ticked User", "x").string(), "-d", database,
                "-W", "x"});
    RunChecked({"pk12util", "-i", ExportPkcs12(unticked, "Unticked User", "x").string(), "-d",
                database, "-W", "x"});

    const CertificateSet candidates{ticked.old.get(), unticked.old.get()};
    const RenewalSource source = RenewalSource::ForPersonalStore(candidates);
    ProposalModel model(source, renewed.Map());
    ASSERT_EQ(model.RowCount(), 2u);
    for (size_t row = 0; row < model.RowCount(); ++row) {
        // Both rows must start ticked; otherwise clearing one would not show that the tick
        // decides.
        ASSERT_TRUE(model.IsChecked(row));
        // Compares addresses: the candidates are the same X509 objects that the identities own, so
        // no order of rows is assumed.
        if (model.RowKey(row).certificate == unticked.old.get()) model.SetChecked(row, false);
    }

    EXPECT_EQ(
        Apply(model, source, [&](long& error) { return OpenNssPersonalStore(database, error); }),
        ApplyStatus::Applied);

    EXPECT_THAT(outcome.processedCertificates, ElementsAre(ticked.old.get()));
    EXPECT_EQ(
        outcome.renewedFingerprints,
        (RenewedFingerprintMap{{Fingerprint(ticked.old.get()), Fingerprint(ticked.renewal)}}));
    EXPECT_FALSE(outcome.reinsertTokenAdvised);
    EXPECT_THAT(ui.messages, IsEmpty());

    // certutil sees the renewal under the old nickname, with its key; the unticked one
    // is untouched.
    const std::string tickedPem = WithoutCarriageReturns(
        RunChecked({"certutil", "-L", "-d", database, "-n", "Ticked User", "-a"}).output);
    // The whole text must match, so the old nickname now leads to the renewal and to nothing else.
    EXPECT_EQ(tickedPem, ToPem(ticked.renewal));
    const std::string untickedPem = WithoutCarriageReturns(
        RunChecked({"certutil", "-L", "-d", database, "-n", "Unticked User", "-a"}).output);
    EXPECT_EQ(untickedPem, ToPem(unticked.old.get()));
    const std::string keys = RunChecked({"certutil", "-K", "-d", database}).output;
    // Certutil lists private keys with their nickname, so finding it here shows that the old key
    // is still tied to the renewed certificate.
    EXPECT_NE(keys.find("Ticked User"), std::string::npos) << keys;
}

// The renewal goes into a new file in the same folder, and the original has to stay as it was,
// byte for byte.
TEST_F(StoreApplyTest, Pkcs12FileGetsARenewedCopyBesideIt) {
    const Identity identity = MakeIdentity(EcKey(2), "File User");
    const fs::path file = ExportPkcs12(identity, "mycert", "secret 42");
    // Read before the renewal so that the last check has the original bytes to compare with.
    const std::vector<unsigned char> before = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
    }();
    // The source receives only a pointer to the password, so the password is declared first and
    // outlives it.
    const SecretString password("secret 42");
    const CertificateSet candidate{identity.old.get()};
    const RenewalSource source = RenewalSource::ForPfxFile(file.string(), &password, candidate);
    ProposalModel model(source, renewed.Map());
    ASSERT_EQ(model.CellText(0, kColumnOperation), "delete and install");

    EXPECT_EQ(Apply(model, source,
                    [](long&) -> PersonalStorePtr {
                        ADD_FAILURE() << "the personal store must not be opened for a file";
                        return nullptr;
                    }),
              ApplyStatus::Applied);

    ASSERT_FALSE(outcome.newFile.empty());
    EXPECT_EQ(fs::path(outcome.newFile).parent_path(), file.parent_path());
    // Seven characters cover "mycert_", the old stem and an underscore; the rest of the name is
    // left open.
    EXPECT_EQ(fs::path(outcome.newFile).filename().string().substr(0, 7), "mycert_");
    EXPECT_THAT(outcome.processedCertificates, ElementsAre(identity.old.get()));
    EXPECT_EQ(
        outcome.renewedFingerprints,
        (RenewedFingerprintMap{{Fingerprint(identity.old.get()), Fingerprint(identity.renewal)}}));

    // The -legacy option lets openssl read files written with the old algorithms, and -nokeys with
    // -clcerts limits the output to the holder's certificate. Openssl prints attributes around the
    // PEM block, which is why the text is searched and not compared whole.
    const ProcessResult read = RunChecked({"openssl", "pkcs12", "-in", outcome.newFile, "-legacy",
                                           "-nokeys", "-clcerts", "-passin", "pass:secret 42"});
    const std::string pem = ToPem(identity.renewal);
    EXPECT_NE(read.output.find(pem), std::string::npos) << read.output;
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {}), before);
}

// Both identities use the same key, but the file holds a different certificate from the one shown,
// so a match by key alone would wrongly let the renewal through.
TEST_F(StoreApplyTest, Pkcs12FileThatNoLongerHoldsTheShownCertificateIsNotRenewed) {
    const Identity shown = MakeIdentity(EcKey(3), "Shown");
    const Identity inFile = MakeIdentity(EcKey(3), "In File");
    const fs::path file = ExportPkcs12(inFile, "changed", "pw");
    const SecretString password("pw");
    const CertificateSet candidate{shown.old.get()};
    const RenewalSource source = RenewalSource::ForPfxFile(file.string(), &password, candidate);
    ProposalModel model(source, renewed.Map());

    // Applied says that the step was carried out, not that it succeeded: the shown certificate
    // counts as processed, yet no renewed fingerprint and no new file result.
    EXPECT_EQ(Apply(model, source, OpenPersonalStore), ApplyStatus::Applied);
    EXPECT_THAT(outcome.processedCertificates, ElementsAre(shown.old.get()));
    EXPECT_THAT(outcome.renewedFingerprints, IsEmpty());
    EXPECT_TRUE(outcome.newFile.empty());
}

// Each failed row carries its own reason, as the store told it, and a row that succeeded
// carries none.
TEST_F(StoreApplyTest, EachFailedRowCarriesItsOwnReason) {
    // Three different keys give each old certificate exactly one renewal, so each row can fail or
    // succeed on its own.
    const Identity first = MakeIdentity(EcKey(2), "First");
    const Identity second = MakeIdentity(EcKey(3), "Second");
    const Identity third = MakeIdentity(EcKey(4), "Third");
    const CertificateSet candidates{first.old.get(), second.old.get(), third.old.get()};
    const RenewalSource source = RenewalSource::ForPersonalStore(candidates);
    ProposalModel model(source, renewed.Map());
    auto content = std::make_shared<InMemoryStoreContent>();
    // Loops over pointers because an Identity owns its old certificate and is not meant to be
    // copied.
    for (const Identity* identity : {&first, &second, &third}) {
        content->Add(ToDer(identity->old.get()),
                     KeyProviderInfo{"container", "provider", 1, 0, {}, 1});
    }
    // The errors are keyed by the fingerprint of the renewal, so they strike when the new
    // certificate is added. The third renewal has no entry and goes through.
    content->addErrors[Fingerprint(first.renewal)] = 5;    // EIO
    content->addErrors[Fingerprint(second.renewal)] = 13;  // EACCES

    // Two of the three rows fail, and the answer is still Applied; the failures show only in
    // `outcome.changes`.
    ASSERT_EQ(Apply(model, source, InMemoryPersonalStoreOpener(content)), ApplyStatus::Applied);

    ASSERT_EQ(outcome.changes.size(), 3u);
    // Finds each change by its old certificate, so the test assumes no order of rows. The pointers
    // stay valid because `outcome.changes` is not altered afterwards.
    std::map<std::string, const AppliedChange*> byOld;
    for (const AppliedChange& change : outcome.changes) {
        byOld[model.OwnFingerprint(change.row)] = &change;
    }
    // A missing entry makes at() throw, where operator[] would add a null pointer to be
    // dereferenced.
    const AppliedChange& failedFirst = *byOld.at(Fingerprint(first.old.get()));
    const AppliedChange& failedSecond = *byOld.at(Fingerprint(second.old.get()));
    const AppliedChange& done = *byOld.at(Fingerprint(third.old.get()));
    EXPECT_FALSE(failedFirst.succeeded);
    EXPECT_EQ(failedFirst.reason.kind, FailureKind::StoreError);
    // Searching backwards from position 0 can match only at the start, so 0 means that the detail
    // begins with this text; what follows it is not checked.
    EXPECT_EQ(failedFirst.reason.detail.rfind("store error: 5 (EIO)", 0), 0u)
        << failedFirst.reason.detail;
    EXPECT_FALSE(failedSecond.succeeded);
    EXPECT_EQ(failedSecond.reason.detail.rfind("store error: 13 (EACCES)", 0), 0u)
        << failedSecond.reason.detail;
    EXPECT_TRUE(done.succeeded);
    EXPECT_TRUE(done.reason.empty());
    EXPECT_TRUE(done.what.empty());
}
