// certrefresh-cli renewing certificate files as curl, git and OpenVPN take them: PEM or
// DER, alone or followed by a chain. The renewed certificate is written beside the file
// in the file's encoding, with the chain after it, and nothing else changes.

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "CliTestKit.h"
#include "certs/Fingerprint.h"
#include "support/TestPki.h"

using namespace TestSupport;

namespace {

// "<stem>_<YYYYMMDD of notAfter><extension>" beside `file`.
std::filesystem::path RenewedName(const std::filesystem::path& file, X509* renewed) {
    // The struct starts zeroed and `ASN1_TIME_to_tm` fills it in GMT, so the expected date does
    // not shift with the machine's time zone. A renewal ending on 5 March 2031 turns `client.pem`
    // into `client_20310305.pem`; the eight digits and the terminator fit the 16 bytes.
    struct tm expiry {};
    ASN1_TIME_to_tm(X509_get0_notAfter(renewed), &expiry);
    char date[16];
    std::strftime(date, sizeof date, "%Y%m%d", &expiry);
    return file.parent_path() / (file.stem().string() + "_" + date + file.extension().string());
}

// Given a null pointer, `i2d_X509` allocates the buffer itself, so it is copied and then released
// with `OPENSSL_free`. The length is passed on explicitly because DER may contain zero bytes.
std::string DerBytes(X509* certificate) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return bytes;
}

// One row of the matrix: `pem` picks the encoding and the extension, `chain` appends the issuing
// CA to the old file, and `fromRepository` picks the server instead of a zip.
struct PemCase {
    const char* name;
    bool pem;
    bool chain;
    bool fromRepository;
};

// `chain` is set only together with `pem`: the DER branch of the test writes the certificate alone
// and would ignore it.
const PemCase kCases[] = {
    {"PemAloneFromZip", true, false, false},   {"PemWithChainFromZip", true, true, false},
    {"DerFromZip", false, false, false},       {"PemWithChainFromRepository", true, true, true},
    {"DerFromRepository", false, false, true},
};

class CliPemTest : public CliTest {
  protected:
    TestPki pki;
};

}  // namespace

TEST_F(CliPemTest, EveryEncodingIsRenewedBesideAndChecked) {
    // The five cases take keys 150 to 154, one each, so a renewal fits the file of its own case
    // only. The later tests use 160 to 162.
    size_t keyIndex = 150;
    for (const PemCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path folder = Path(c.name);
        std::filesystem::create_directories(folder / "renewed");
        EVP_PKEY* key = GetTestKey(KeyType::EcP256, keyIndex++);
        // Old and new certificate share key, name and issuer; only the validity arguments differ.
        const X509Ptr old =
            TestPki::Issue(key, "Pem User", pki.issuing.get(), pki.issuingKey, -300, 20);
        const X509Ptr renewed =
            TestPki::Issue(key, "Pem User", pki.issuing.get(), pki.issuingKey, -1, 700);
        const std::filesystem::path file = folder / (c.pem ? "client.pem" : "client.der");
        const std::string chain = c.chain ? ToPem(pki.issuing.get()) : std::string();
        const std::string source = c.pem ? ToPem(old.get()) + chain : DerBytes(old.get());
        WriteFile(file, source);
        // The store's chain (or the system's anchors) lets the renewal's path be verified.
        WriteFile(folder / "anchors.pem", ToPem(pki.root.get()) + ToPem(pki.issuing.get()));
        // OpenSSL reads its default anchors from this variable. In the cases without a chain, this
        // file is also the only place that supplies the issuing CA expected after a PEM renewal,
        // since the zip holds just the renewed certificate.
        SetEnvironment("SSL_CERT_FILE", (folder / "anchors.pem").string());

        // Stays empty for the repository cases, so neither command names a zip and the renewal has
        // to come from the server started below.
        std::vector<std::string> from;
        if (c.fromRepository) {
            WriteCertificateFolder(folder / "renewed", {renewed.get()});
            StartRepository(folder / "renewed");
        } else {
            WriteCertificateZip(folder / "renewed.zip", {renewed.get()});
            from = {"--zip", (folder / "renewed.zip").string()};
        }
        // The check must run before the renewal, while the new name is still free. It ends with
        // status 5 here, where a renewal is waiting.
        std::vector<std::string> check = {"--check", "--pem", file.string(), "--format", "json"};
        check.insert(check.end(), from.begin(), from.end());
        const Run checked = RunCli(check);
        EXPECT_EQ(checked.exitCode, 5) << checked.out << checked.err;
        EXPECT_TRUE(Contains(checked.out, GetCertificateFingerprint(renewed.get()))) << checked.out;

        std::vector<std::string> renew = {"--pem", file.string(), "--yes", "--format", "json"};
        renew.insert(renew.end(), from.begin(), from.end());
        const Run run = RunCli(renew);
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        const std::filesystem::path written = RenewedName(file, renewed.get());
        EXPECT_TRUE(Contains(run.out, written.string())) << run.out;
        // In PEM the issuing CA that verified the renewal follows it, also when the old file
        // had no chain (a client sends it to a server that trusts only the root).
        EXPECT_EQ(ReadFileText(written), c.pem ? ToPem(renewed.get()) + ToPem(pki.issuing.get())
                                               : DerBytes(renewed.get()));
        // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode
        // must be exactly read and write for the owner.
        struct stat status {};
        ASSERT_EQ(::stat(written.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        EXPECT_EQ(ReadFileText(file), source);
        // The path contains the case's own folder, so an event left by an earlier case cannot
        // satisfy this.
        bool told = false;
        for (const std::string& text : EventTexts("information")) {
            told = told || Contains(text, written.string());
        }
        EXPECT_TRUE(told);
    }
}

// A renewal by a foreign authority is refused and writes nothing; a file that already has
// the new name is never overwritten.
TEST_F(CliPemTest, RefusedOrTakenNamesWriteNothing) {
    EVP_PKEY* key = GetTestKey(KeyType::EcP256, 160);
    const X509Ptr old =
        TestPki::Issue(key, "Pem User", pki.issuing.get(), pki.issuingKey, -300, 20);
    // Same key and name as the old certificate, so the issuer is what sets it apart from an
    // acceptable renewal.
    const X509Ptr foreign =
        TestPki::Issue(key, "Pem User", pki.foreignIssuing.get(), pki.foreignIssuingKey, -1, 700);
    const X509Ptr renewed =
        TestPki::Issue(key, "Pem User", pki.issuing.get(), pki.issuingKey, -1, 700);
    // This test sets no `SSL_CERT_FILE`, so the file itself carries the path up to the root.
    const std::string source = ToPem(old.get()) + ToPem(pki.issuing.get()) + ToPem(pki.root.get());
    WriteFile(Path("client.pem"), source);

    WriteCertificateZip(Path("foreign.zip"), {foreign.get(), pki.foreignIssuing.get()});
    const Run refused = RunCli(
        {"--pem", Path("client.pem").string(), "--zip", Path("foreign.zip").string(), "--yes"});
    EXPECT_EQ(refused.exitCode, 4) << refused.out << refused.err;
    // Must come before `taken` is written: both renewals are issued with the same validity
    // arguments, so their expected names normally coincide.
    EXPECT_FALSE(std::filesystem::exists(RenewedName(Path("client.pem"), foreign.get())));
    const Run checked = RunCli({"--check", "--pem", Path("client.pem").string(), "--zip",
                                Path("foreign.zip").string(), "--format", "json"});
    EXPECT_TRUE(Contains(checked.out, "renewal-refused")) << checked.out;

    // This renewal comes from the right issuer, which leaves the occupied name as the obstacle.
    const std::filesystem::path taken = RenewedName(Path("client.pem"), renewed.get());
    WriteFile(taken, std::string("someone else's file\n"));
    WriteCertificateZip(Path("renewed.zip"), {renewed.get()});
    const Run run = RunCli(
        {"--pem", Path("client.pem").string(), "--zip", Path("renewed.zip").string(), "--yes"});
    EXPECT_NE(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(ReadFileText(taken), "someone else's file\n");
    EXPECT_EQ(ReadFileText(Path("client.pem")), source);
}

// A run over every store includes each named certificate file.
TEST_F(CliPemTest, EveryStoreRenewsEachNamedFile) {
    // An empty home keeps stores of the real user out of the `--every-store` run.
    SetEnvironment("HOME", Path("home").string());
    std::filesystem::create_directories(Path("home"));
    std::vector<X509Ptr> renewals;
    // Borrowed pointers: `renewals` owns the certificates and must outlive them.
    std::vector<X509*> delivered;
    for (const char* name : {"one.pem", "two.crt"}) {
        // `one.pem` gets key 161 and `two.crt` key 162, so each renewal matches one file.
        EVP_PKEY* key = GetTestKey(KeyType::EcP256, name[0] == 'o' ? 161 : 162);
        const X509Ptr old = TestPki::Issue(key, name, pki.issuing.get(), pki.issuingKey, -300, 20);
        WriteFile(Path(name), ToPem(old.get()) + ToPem(pki.issuing.get()) + ToPem(pki.root.get()));
        renewals.push_back(TestPki::Issue(key, name, pki.issuing.get(), pki.issuingKey, -1, 700));
        delivered.push_back(renewals.back().get());
    }
    WriteCertificateZip(Path("renewed.zip"), delivered);
    const Run run =
        RunCli({"--every-store", "--pem", Path("one.pem").string(), "--pem",
                Path("two.crt").string(), "--zip", Path("renewed.zip").string(), "--yes"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // `delivered` follows the loop's order, and each new name keeps its file's extension, `.pem`
    // or `.crt`.
    EXPECT_TRUE(std::filesystem::exists(RenewedName(Path("one.pem"), delivered[0])));
    EXPECT_TRUE(std::filesystem::exists(RenewedName(Path("two.crt"), delivered[1])));
}
