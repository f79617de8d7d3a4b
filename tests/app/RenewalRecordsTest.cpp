/*
 * Checks which fields each RenewalSource factory fills, that a fresh RenewalOutcome is empty, and
 * in what order a RenewalRun lets go of what it holds. The release tests share one global log to
 * which resources add their name when they are released: certificates through an OpenSSL callback,
 * module and token through custom deleters, the rest through a recorder's destructor. Each of
 * these tests clears the log, builds its objects in an inner scope and reads the log once that
 * scope has closed.
 */
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <string>
#include <vector>

#include "app/RenewalOutcome.h"
#include "app/RenewalRun.h"
#include "app/RenewalSource.h"
#include "certs/Fingerprint.h"
#include "support/CertFactory.h"

using namespace TestSupport;

namespace {

// The module and token content types belong to the card layer; these tests only need
// addresses of the right type, never the objects themselves.
int moduleStandIn;
int tokenStandIn;
PKCS11Base& StandInModule() {
    return *reinterpret_cast<PKCS11Base*>(&moduleStandIn);
}
const TokenContent& StandInToken() {
    return *reinterpret_cast<const TokenContent*>(&tokenStandIn);
}

}  // namespace

TEST(RenewalSource, PersonalStoreShape) {
    CertificateSet candidates;
    const RenewalSource source = RenewalSource::ForPersonalStore(candidates);
    EXPECT_EQ(source.kind, StoreKindId::NssDatabase);
    // The source keeps the address of the caller's set and not a copy, so the set must outlive it.
    EXPECT_EQ(source.storeCertificates, &candidates);
    EXPECT_EQ(source.pkcs11, nullptr);
    EXPECT_EQ(source.tokenContent, nullptr);
    EXPECT_EQ(source.pfxPassword, nullptr);
    EXPECT_TRUE(source.pfxPath.empty());
}

TEST(RenewalSource, PfxFileShape) {
    CertificateSet candidate;
    const SecretString password("");
    const RenewalSource source =
        RenewalSource::ForPfxFile("/home/user/my cert.p12", &password, candidate);
    EXPECT_EQ(source.kind, StoreKindId::PfxFile);
    EXPECT_EQ(source.pkcs11, nullptr);
    EXPECT_EQ(source.storeCertificates, &candidate);
    // Fatal on failure, because the next line dereferences the pointer.
    ASSERT_NE(source.pfxPassword, nullptr);
    EXPECT_EQ(*source.pfxPassword, "");
}

TEST(RenewalSource, CardShape) {
    const RenewalSource source = RenewalSource::ForCard(StandInModule(), StandInToken());
    EXPECT_EQ(source.kind, StoreKindId::Token);
    EXPECT_TRUE(source.pfxPath.empty());
    EXPECT_EQ(source.storeCertificates, nullptr);
    EXPECT_EQ(source.pfxPassword, nullptr);
    EXPECT_EQ(source.tokenContent, &StandInToken());
}

TEST(RenewalSource, CardWinsOverAPath) {
    RenewalSource source = RenewalSource::ForCard(StandInModule(), StandInToken());
    // The kind was settled by ForCard, and filling in a path afterwards does not turn the source
    // into a file.
    source.pfxPath = "/tmp/x.p12";
    EXPECT_EQ(source.kind, StoreKindId::Token);
}

TEST(RenewalOutcome, StartsEmpty) {
    const RenewalOutcome outcome;
    EXPECT_TRUE(outcome.processedCertificates.empty());
    EXPECT_TRUE(outcome.renewedFingerprints.empty());
    EXPECT_FALSE(outcome.reinsertTokenAdvised);
    EXPECT_TRUE(outcome.newFile.empty());
}

namespace {

std::vector<std::string> releaseLog;

// Certificates report their own release through an ex_data free callback.
int CertificateTagIndex() {
    // The static local registers the callback once and keeps its index. Registering on each call
    // would use up a new slot and attach another callback every time.
    static const int index =
        CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_X509, 0, nullptr, nullptr, nullptr,
                                [](void*, void* tag, CRYPTO_EX_DATA*, int, long, void*) {
                                    // OpenSSL runs this callback for other X509 objects too, with
                                    // a null tag where none was set; building a string from null
                                    // would be undefined.
                                    if (tag != nullptr)
                                        releaseLog.emplace_back(static_cast<const char*>(tag));
                                });
    return index;
}

// The certificate stores only the tag pointer and reads it when it is freed, so the tag must live
// at least that long. The string literals passed by the tests do.
X509Ptr TaggedCertificate(const char* tag) {
    CertOptions options;
    options.key = GetTestKey(KeyType::EcP256, 0);
    X509Ptr certificate = MakeCertificate(options);
    X509_set_ex_data(certificate.get(), CertificateTagIndex(), const_cast<char*>(tag));
    return certificate;
}

class ReleaseRecorder {
  public:
    explicit ReleaseRecorder(std::string name) : name_(std::move(name)) {}
    // A copy would log the same name a second time when destroyed. Deleting the copy operations
    // rules out moves as well, so recorders are handed over inside a unique_ptr.
    ReleaseRecorder(const ReleaseRecorder&) = delete;
    ReleaseRecorder& operator=(const ReleaseRecorder&) = delete;
    ~ReleaseRecorder() { releaseLog.push_back(name_); }

  private:
    std::string name_;
};

}  // namespace

TEST(RenewalRun, ReleasesInTheFixedOrder) {
    releaseLog.clear();
    {
        RenewalRun run;
        run.issuerNames = AcceptedIssuerNames();
        // The deleter only logs, as there is no real module behind the address to delete.
        run.store.pkcs11Module = std::shared_ptr<PKCS11Base>(
            &StandInModule(), [](PKCS11Base*) { releaseLog.emplace_back("module"); });
        run.store.session = MakeRunResource(std::make_unique<ReleaseRecorder>("session"));
        run.store.login = MakeRunResource(std::make_unique<ReleaseRecorder>("login"));
        run.store.tokenContent = RunOwned<TokenContent>(
            const_cast<TokenContent*>(&StandInToken()),
            ErasedRelease<TokenContent>{[](TokenContent*) { releaseLog.emplace_back("token"); }});
        run.store.pfxPassword = SecretString("password");
        // The set owns the certificate; the pointer kept here is a plain reference for the outcome
        // further down.
        X509* candidate = run.store.candidates.Insert(TaggedCertificate("candidate"));
        run.store.keyIdentifiers = GetKeyIdentifiers(run.store.candidates.view());
        // Set after module and token content, because it is made from references to the objects
        // those slots hold.
        run.store.source = RenewalSource::ForCard(*run.store.pkcs11Module, *run.store.tokenContent);
        run.newCertificates.Insert(TaggedCertificate("new"));
        run.newCertificateMap = BuildFingerprintMap(run.newCertificates.view());
        run.outcome.processedCertificates.insert(candidate);
        // Moving resources into their slots must not release anything, so the log is still empty
        // just before the run goes out of scope.
        EXPECT_TRUE(releaseLog.empty());
    }
    // The expected order is the reverse of the filling above: certificates go first, then the
    // token content, the login before the session, and the module last of all.
    EXPECT_EQ(releaseLog, (std::vector<std::string>{"new", "candidate", "token", "login", "session",
                                                    "module"}));
}

// Module, session, login and token slots stay unfilled here, so the inserted candidate is the
// single entry expected.
TEST(RenewalRun, EmptySlotsAreSkipped) {
    releaseLog.clear();
    {
        RenewalRun run;
        run.issuerNames = AcceptedIssuerNames();
        run.store.candidates.Insert(TaggedCertificate("candidate"));
    }
    EXPECT_EQ(releaseLog, std::vector<std::string>{"candidate"});
}

TEST(RunOwned, DeletesAsTheCreatedType) {
    releaseLog.clear();
    {
        RunResource resource = MakeRunResource(std::make_unique<ReleaseRecorder>("resource"));
        // After the move two RunResource objects are destroyed but only one still owns the
        // recorder, so one entry is expected. That entry also shows that the ReleaseRecorder
        // destructor ran, although RunResource does not name that type.
        RunResource moved = std::move(resource);
        EXPECT_TRUE(releaseLog.empty());
    }
    EXPECT_EQ(releaseLog, std::vector<std::string>{"resource"});
}
