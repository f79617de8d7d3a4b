// Rewriting PKCS#12 files, checked with the openssl command.

#include "stores/Pkcs12Rewrite.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "Pkcs12TestKit.h"
#include "certs/Fingerprint.h"
#include "stores/OpenSslProviders.h"
#include "stores/Pkcs12File.h"
#include "support/TestPki.h"

using namespace StoresTest;

namespace {

// The providers stay loaded for the whole test program, as in the application.
class ProvidersEnvironment : public ::testing::Environment {
  public:
    // The environment object is built during static initialization, before main. Loading therefore
    // waits for SetUp, which gtest calls before the first test, and TearDown unloads after the
    // last.
    void SetUp() override { providers_ = std::make_unique<OpenSslProviders>(); }
    void TearDown() override { providers_.reset(); }

  private:
    std::unique_ptr<OpenSslProviders> providers_;
};
// The variable exists only so that its initializer registers the environment before main runs.
// gtest takes ownership of the object, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const g_providers =
    ::testing::AddGlobalTestEnvironment(new ProvidersEnvironment);

// In UTF-8 "ó" is the two bytes C3 B3. Reading each byte as a character of its own gives U+00C3
// and U+00B3, which are C3 83 and C2 B3 in UTF-8.
const std::string kJelszoWidened = "jelsz\xc3\x83\xc2\xb3";  // "jelszó" byte by byte

const PasswordCase kAbsent{"Absent", std::nullopt, ""};
const PasswordCase kEmpty{"Empty", std::string(), ""};
const PasswordCase kAscii{"Ascii", std::string("secret 42"), "secret 42"};
// The application's side uses the 7 UTF-8 bytes as typed. The openssl command gets the widened
// text, because it decodes UTF-8 itself and only then arrives at one UTF-16 unit per typed byte.
const PasswordCase kNonAscii{"NonAscii", std::string("jelsz\xc3\xb3"), kJelszoWidened};

// "AB CD ..." as openssl prints a localKeyID.
std::string SpacedHex(const std::string& hex) {
    // Takes two digits at a time, so the input needs an even length. "ab01" becomes "AB 01 ", and
    // the trailing space is part of what the tests search for.
    std::string spaced;
    for (size_t i = 0; i < hex.size(); i += 2) {
        spaced += static_cast<char>(std::toupper(hex[i]));
        spaced += static_cast<char>(std::toupper(hex[i + 1]));
        spaced += ' ';
    }
    return spaced;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa"
    // occurs twice in "aaa". Callers pass a non-empty text.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

class Pkcs12RewriteTest : public ::testing::Test {
  protected:
    // Writes the source into folder_, the directory whose listing the tests compare, and returns
    // its path.
    fs::path OldFile(const PasswordCase& password, const std::string& name = "mycert.pfx") {
        const fs::path path = folder_ / name;
        WriteOldPkcs12(identity_, password, path);
        return path;
    }
    // The date comes from the renewed certificate, not the old one. The extension includes its
    // dot, so "mycert" and ".pfx" give "mycert_", the date, then ".pfx".
    fs::path ExpectedNewPath(const std::string& base, const std::string& extension = ".pfx") {
        return folder_ / (base + "_" + NotAfterDate(identity_.renewed.get()) + extension);
    }
    // Runs the rewrite with the matching renewed certificate and the old certificate's fingerprint
    // unless a test overrides one of them. A null certificate or an empty fingerprint selects the
    // default, so neither value can itself be tested through this helper.
    bool Rewrite(const fs::path& old, const Pkcs12Password& password, std::string& newPath,
                 X509* renewed = nullptr, std::string fingerprint = "") {
        if (fingerprint.empty()) fingerprint = GetCertificateFingerprint(identity_.old.get());
        return RewritePkcs12File(old.string(), password,
                                 renewed ? renewed : identity_.renewed.get(), newPath, fingerprint);
    }

    // Must stay declared before identity_, which is constructed with its path; members are
    // initialized in declaration order. Being separate from folder_, it keeps the identity's own
    // files out of the listings that the tests compare.
    TempFolder scratch_;
    TempFolder folder_;
    Pkcs12Identity identity_{scratch_.path()};
};

// Adds the password parameter in a derived fixture, so that the plain TEST_F tests can use the
// base fixture without one.
class Pkcs12FormTest : public Pkcs12RewriteTest,
                       public ::testing::WithParamInterface<PasswordCase> {};

}  // namespace

TEST_P(Pkcs12FormTest, NewFileHasTheLegacyFormatAndOpensWithTheSamePassword) {
    const PasswordCase& password = GetParam();
    const fs::path old = OldFile(password);
    // Read before the rewrite, so that the later comparison shows the source file was not
    // modified.
    const auto oldBytes = FileBytes(old);
    std::string newPath;

    ASSERT_TRUE(Rewrite(old, password.Kept(), newPath));

    EXPECT_EQ(newPath, ExpectedNewPath("mycert").string());
    EXPECT_EQ(FileBytes(old), oldBytes);
    // The whole listing is compared, so a leftover temporary file would fail here as well.
    EXPECT_EQ(FolderNames(folder_.path()),
              (std::vector<std::string>{"mycert.pfx", fs::path(newPath).filename()}));

    // With -info, openssl reports the algorithms on stderr and prints the bags on stdout. That is
    // why the algorithm checks read info.errors and the name and certificate checks read
    // info.output.
    const ProcessResult info = OpensslInfo(newPath, password.opensslBytes);
    ASSERT_EQ(info.exitCode, 0) << info.errors;
    // The openssl command can fall back to another encoding of the password and still exit with 0,
    // printing only a warning about a "broken" algorithm. The exit code alone would not prove that
    // the password form is right.
    EXPECT_EQ(info.errors.find("broken"), std::string::npos) << info.errors;
    EXPECT_EQ(AlgorithmLines(info.errors),
              (std::vector<std::string>{
                  "MAC: sha1, Iteration 1", "MAC length: 20, salt length: 8",
                  "PKCS7 Encrypted data: pbeWithSHA1And40BitRC2-CBC, Iteration 2048",
                  "Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"}));
    // Same algorithms as the file the openssl command (or the library) wrote.
    EXPECT_EQ(AlgorithmLines(info.errors),
              AlgorithmLines(OpensslInfo(old, password.opensslBytes).errors));

    // The key and the new certificate keep the names of their source bags (the source's
    // localKeyID is the old certificate's digest); the CA certificates keep theirs, in
    // their order.
    const std::string keyId = SpacedHex(GetCertificateFingerprint(identity_.old.get()));
    // The two matches are the key bag and the new certificate's bag. The count after it leaves out
    // the value, so a localKeyID of any other value, such as one on a CA bag, would raise it above
    // 2.
    EXPECT_EQ(Count(info.output, "localKeyID: " + keyId), 2u) << info.output;
    EXPECT_EQ(Count(info.output, "localKeyID:"), 2u);
    EXPECT_EQ(Count(info.output, "friendlyName: My Cert"), 2u) << info.output;

    const size_t renewedAt = info.output.find(CertificatePem(identity_.renewed.get()));
    const size_t ca1At = info.output.find(CertificatePem(identity_.ca1.get()));
    const size_t ca2At = info.output.find(CertificatePem(identity_.ca2.get()));
    ASSERT_NE(renewedAt, std::string::npos);
    // A missing ca2 would be npos, the largest size_t, and would satisfy the ordering check
    // against ca1At. A missing ca1 needs no assertion of its own, since npos is not less than
    // ca2At.
    ASSERT_NE(ca2At, std::string::npos);
    EXPECT_LT(renewedAt, ca1At);
    EXPECT_LT(ca1At, ca2At);
    // openssl prints a bag's attributes ahead of its PEM text, so the search runs backwards from
    // ca1. A hit that also lies after the renewed certificate belongs to ca1's bag; a missing name
    // gives npos and fails this line.
    EXPECT_LT(info.output.rfind("friendlyName: Root One", ca1At), ca1At);
    EXPECT_GT(info.output.rfind("friendlyName: Root One", ca1At), renewedAt);
    EXPECT_GT(info.output.rfind("friendlyName: Second CA", ca2At), ca1At);

    // Read back through the library: same key, the new certificate, the same form.
    Pkcs12Ptr written = LoadPkcs12(newPath);
    ASSERT_TRUE(written);
    // Compares against the form found in the source instead of a fixed value, so the same check
    // serves all four password cases.
    EXPECT_EQ(FindPkcs12PasswordForm(written.get(), password.Kept()),
              FindPkcs12PasswordForm(LoadPkcs12(old).get(), password.Kept()));
    const Pkcs12FileContent content = ReadPkcs12FileContent(newPath, password.Kept());
    ASSERT_TRUE(content.parsed);
    // The two OpenSSL comparisons signal equality differently: X509_cmp returns 0, EVP_PKEY_eq
    // returns 1, with 0 or a negative value for keys that differ or cannot be compared.
    EXPECT_EQ(X509_cmp(content.content.certificate.get(), identity_.renewed.get()), 0);
    EXPECT_EQ(EVP_PKEY_eq(content.content.key.get(), identity_.key.get()), 1);
    // Stops the test on a wrong count, because sk_X509_value returns null past the end and
    // X509_cmp must not be given that.
    ASSERT_EQ(sk_X509_num(content.content.caCertificates.get()), 2);
    EXPECT_EQ(X509_cmp(sk_X509_value(content.content.caCertificates.get(), 0), identity_.ca1.get()),
              0);
    EXPECT_EQ(X509_cmp(sk_X509_value(content.content.caCertificates.get(), 1), identity_.ca2.get()),
              0);

    // Absent and empty are different passwords.
    const bool absentOpens = PKCS12_verify_mac(written.get(), nullptr, 0) == 1;
    const bool emptyOpens = PKCS12_verify_mac(written.get(), "", 0) == 1;
    // OpenSSL derives different MAC keys from a null password and from a zero-length one, as the
    // latter still contributes its two-byte terminator. For the two typed cases both attempts have
    // to fail.
    EXPECT_EQ(absentOpens, !password.kept.has_value());
    EXPECT_EQ(emptyOpens, password.kept.has_value() && password.kept->empty());
}

// The case name becomes the last part of the test name, as in "/NonAscii". gtest requires these
// names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Forms, Pkcs12FormTest,
                         ::testing::Values(kAbsent, kEmpty, kAscii, kNonAscii),
                         [](const auto& info) { return std::string(info.param.name); });

// The CA certificates that verified the renewal come first in the new chain, each once; a
// root among them is left out, and the old chain stays as it was.
TEST_F(Pkcs12RewriteTest, PathAuthoritiesJoinTheChainOnceAndNeverARoot) {
    const TestSupport::TestPki pki;
    const fs::path old = OldFile(kAscii);
    // Turns a chain into its fingerprints in order, so one vector comparison covers content, order
    // and duplicates. sk_X509_num returns -1 for a null stack, which yields an empty list.
    const auto fingerprints = [](STACK_OF(X509) * chain) {
        std::vector<std::string> all;
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            all.push_back(GetCertificateFingerprint(sk_X509_value(chain, i)));
        }
        return all;
    };
    const Pkcs12FileContent before = ReadPkcs12FileContent(old.string(), kAscii.Kept());
    ASSERT_TRUE(before.parsed);
    // Expected result: the one new authority in front, followed by the source's CA certificates in
    // their existing order.
    std::vector<std::string> expected = {GetCertificateFingerprint(pki.otherIssuing.get())};
    for (const std::string& fingerprint : fingerprints(before.content.caCertificates.get())) {
        expected.push_back(fingerprint);
    }

    std::string newPath;
    // Four authorities go in and one is added. otherIssuing is taken the first time and skipped
    // the second, root is dropped, and ca1 keeps its place in the old chain without a second copy.
    ASSERT_TRUE(RewritePkcs12File(
        old.string(), kAscii.Kept(), identity_.renewed.get(), newPath,
        GetCertificateFingerprint(identity_.old.get()), nullptr,
        {pki.otherIssuing.get(), pki.root.get(), pki.otherIssuing.get(), identity_.ca1.get()}));
    const Pkcs12FileContent after = ReadPkcs12FileContent(newPath, kAscii.Kept());
    ASSERT_TRUE(after.parsed);
    EXPECT_EQ(fingerprints(after.content.caCertificates.get()), expected);
}

TEST_F(Pkcs12RewriteTest, FileWithStandardUnicodePasswordOpensAndKeepsThatForm) {
    const fs::path old = folder_ / "standard.p12";
    // The openssl command given the text itself derives keys from real UTF-16.
    WriteOldPkcs12(identity_, {"Standard", kNonAscii.kept, *kNonAscii.kept}, old);
    // The same typed password has two forms. In TypedUtf16 "ó" is the single unit 00F3; in Typed
    // its UTF-8 bytes become the two units 00C3 and 00B3. The file from the kNonAscii case below
    // shows the second.
    EXPECT_EQ(FindPkcs12PasswordForm(LoadPkcs12(old).get(), kNonAscii.Kept()),
              Pkcs12PasswordForm::TypedUtf16);
    EXPECT_EQ(FindPkcs12PasswordForm(LoadPkcs12(OldFile(kNonAscii)).get(), kNonAscii.Kept()),
              Pkcs12PasswordForm::Typed);
    std::string newPath;

    ASSERT_TRUE(Rewrite(old, kNonAscii.Kept(), newPath));

    EXPECT_EQ(newPath, ExpectedNewPath("standard", ".p12").string());
    // openssl now receives the plain UTF-8 text, not the widened one. Opening without the "broken"
    // warning shows that the new file was written in the source's real UTF-16 form.
    const ProcessResult info = OpensslInfo(newPath, *kNonAscii.kept);
    EXPECT_EQ(info.exitCode, 0) << info.errors;
    EXPECT_EQ(info.errors.find("broken"), std::string::npos) << info.errors;
}

TEST_F(Pkcs12RewriteTest, FileWithoutMacOpensWhenItsSafesDecrypt) {
    const fs::path old = folder_ / "nomac.pfx";
    WriteOldPkcs12(identity_, kAscii, old, {"-nomac"});
    Pkcs12Ptr container = LoadPkcs12(old);
    ASSERT_FALSE(PKCS12_mac_present(container.get()));
    // There is no MAC to reject the wrong password, so the refusal has to come from the attempt to
    // open the encrypted safes.
    EXPECT_FALSE(ProbePkcs12Password(container.get(), SecretString("wrong")));
    const auto found = ProbePkcs12Password(container.get(), kAscii.Kept());
    ASSERT_TRUE(found);
    ASSERT_TRUE(found->password);
    EXPECT_EQ(found->password->view(), *kAscii.kept);
    EXPECT_EQ(found->form, Pkcs12PasswordForm::Typed);
    std::string newPath;

    ASSERT_TRUE(Rewrite(old, kAscii.Kept(), newPath));

    // The new file carries a MAC although its source had none, so there is no source count to keep
    // and the MAC gets 2048 iterations.
    const ProcessResult info = OpensslInfo(newPath, kAscii.opensslBytes);
    EXPECT_EQ(info.exitCode, 0) << info.errors;
    // A one-iteration MAC only where the source had one.
    EXPECT_EQ(AlgorithmLines(info.errors).front(), "MAC: sha1, Iteration 2048");
}

TEST_F(Pkcs12RewriteTest, ProbeTriesAbsentThenEmptyThenTyped) {
    // The container returned by LoadPkcs12 is a temporary that lives until the end of the full
    // expression, which keeps the raw pointer valid during the probe.
    const auto absent =
        ProbePkcs12Password(LoadPkcs12(OldFile(kAbsent, "a.pfx")).get(), std::nullopt);
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->form, Pkcs12PasswordForm::Absent);
    EXPECT_FALSE(absent->password.has_value());
    const auto empty =
        ProbePkcs12Password(LoadPkcs12(OldFile(kEmpty, "e.pfx")).get(), std::nullopt);
    // An empty password is reported as a present but empty value, unlike the absent one above.
    // Passing it on unchanged keeps the two cases apart.
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->form, Pkcs12PasswordForm::Empty);
    EXPECT_EQ(empty->password, std::string());
    Pkcs12Ptr typed = LoadPkcs12(OldFile(kAscii, "t.pfx"));
    // Without a typed password only the absent and empty ones can be tried, so a file with a real
    // password stays closed. The next line differs from the right password only in the case of its
    // first letter.
    EXPECT_FALSE(ProbePkcs12Password(typed.get(), std::nullopt));
    EXPECT_FALSE(ProbePkcs12Password(typed.get(), SecretString("Secret 42")));
    EXPECT_EQ(ProbePkcs12Password(typed.get(), kAscii.Kept())->form, Pkcs12PasswordForm::Typed);
    // Ties the library's widening to the constant that the openssl runs rely on: 7 bytes go in, 9
    // come out, and the ASCII letters stay as they are.
    EXPECT_EQ(WidenPasswordBytes("jelsz\xc3\xb3").view(), kJelszoWidened);
}

TEST_F(Pkcs12RewriteTest, RefusalsWriteNothing) {
    const fs::path old = OldFile(kAscii);
    const auto before = FolderNames(folder_.path());
    // A marker value: the output path may be assigned only on success, so it has to survive every
    // refusal below.
    std::string newPath = "unchanged";
    // The file no longer holds the certificate that was shown.
    EXPECT_FALSE(Rewrite(old, kAscii.Kept(), newPath, nullptr, std::string(40, 'a')));
    // The right digest in upper case is refused too. The comparison is case-sensitive, so a caller
    // must pass the fingerprint exactly as GetCertificateFingerprint writes it.
    EXPECT_FALSE(Rewrite(old, kAscii.Kept(), newPath, nullptr, [&] {
        std::string upper = GetCertificateFingerprint(identity_.old.get());
        for (char& c : upper) c = static_cast<char>(std::toupper(c));
        return upper;
    }()));
    // A new certificate for another key.
    EXPECT_FALSE(Rewrite(old, kAscii.Kept(), newPath, identity_.foreign.get()));
    // Wrong password, missing file, not a PKCS#12 file.
    EXPECT_FALSE(Rewrite(old, SecretString("wrong"), newPath));
    // Giving no password must not open a file that has a typed one.
    EXPECT_FALSE(Rewrite(old, std::nullopt, newPath));
    EXPECT_FALSE(Rewrite(folder_ / "missing.pfx", kAscii.Kept(), newPath));
    WriteBytes(folder_ / "junk.pfx", {'n', 'o', 't'});
    EXPECT_FALSE(Rewrite(folder_ / "junk.pfx", kAscii.Kept(), newPath));
    // The test's own junk file has to go before the final listing is compared with the one taken
    // at the start.
    fs::remove(folder_ / "junk.pfx");

    EXPECT_EQ(newPath, "unchanged");
    EXPECT_EQ(FolderNames(folder_.path()), before);
}

TEST_F(Pkcs12RewriteTest, ExistingTargetIsNeverReplaced) {
    // Another file already holds the renewed name: it may be another PFX with another
    // password, so it is left exactly as it was and the rewrite fails.
    const fs::path old = OldFile(kEmpty);
    // Occupies the exact name that the rewrite will compute, so the collision occurs on the target
    // itself.
    WriteBytes(ExpectedNewPath("mycert"), {'o', 'l', 'd'});
    const auto takenBytes = FileBytes(ExpectedNewPath("mycert"));
    std::string newPath;

    EXPECT_FALSE(Rewrite(old, kEmpty.Kept(), newPath));

    EXPECT_EQ(FileBytes(ExpectedNewPath("mycert")), takenBytes);
    // Two entries, the source and the occupied target, mean that no temporary file was left and no
    // alternative name was chosen.
    EXPECT_EQ(FolderNames(folder_.path()).size(), 2u);
}

TEST_F(Pkcs12RewriteTest, NameWithoutExtensionGetsNone) {
    const fs::path old = OldFile(kAscii, "mycert");
    std::string newPath;
    ASSERT_TRUE(Rewrite(old, kAscii.Kept(), newPath));
    // The date is the end of the name, with no trailing dot.
    EXPECT_EQ(newPath, (folder_ / ("mycert_" + NotAfterDate(identity_.renewed.get()))).string());
}

TEST_F(Pkcs12RewriteTest, NameTooLongForTheSuffixFails) {
    // The source name is 248 + 4 = 252 bytes, which fits the usual limit of 255 per file name. The
    // underscore and the date add more than the 3 bytes left, so the new name cannot be created.
    const fs::path old = OldFile(kAscii, std::string(248, 'n') + ".pfx");
    const auto before = FolderNames(folder_.path());
    std::string newPath;
    EXPECT_FALSE(Rewrite(old, kAscii.Kept(), newPath));
    EXPECT_TRUE(newPath.empty());
    EXPECT_EQ(FolderNames(folder_.path()), before);
}

// A renewed file is never protected more weakly than its source: files written with the
// older PKCS#12 schemes keep those (older systems read them) with their iteration counts
// and MAC, files that use PBES2 keep their ciphers, key derivation, iteration counts and
// MAC. The key and the certificate keep their names. Every result opens with the openssl
// command (without its legacy provider for modern sources) and imports into a fresh NSS
// database with pk12util under the nickname the user knows.
TEST_F(Pkcs12RewriteTest, NewFileKeepsTheProtectionAndNamesOfItsSource) {
    // The unusual values show that each setting is copied and not replaced by a default:
    // "legacy-counts" changes the iteration count and the MAC digest, and "mixed" gives the key
    // and the certificates different ciphers, so swapping them would be noticed.
    const struct {
        const char* name;
        std::vector<std::string> exportOptions;  // empty: the legacy file of the other tests
        // True when both the key and the certificates use PBES2; such a result must also open
        // without the legacy provider.
        bool modern;
    } cases[] = {
        {"legacy-mac-once", {}, false},
        {"legacy", {"-legacy"}, false},
        {"legacy-counts",
         {"-legacy", "-certpbe", "PBE-SHA1-3DES", "-iter", "3000", "-maciter", "-macalg", "sha256"},
         false},
        {"openssl-default", {"-keypbe", "AES-256-CBC", "-certpbe", "AES-256-CBC"}, true},
        {"mixed",
         {"-keypbe", "AES-128-CBC", "-certpbe", "AES-192-CBC", "-iter", "4096", "-macalg",
          "sha512"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one folder, so the case name goes into the file name and the database
        // name to keep them apart.
        const fs::path old = folder_ / (std::string(c.name) + ".p12");
        if (c.exportOptions.empty()) {
            WriteOldPkcs12(identity_, kAscii, old);
        } else {
            std::vector<std::string> argv = {"openssl",
                                             "pkcs12",
                                             "-export",
                                             "-inkey",
                                             identity_.keyPem.string(),
                                             "-in",
                                             identity_.oldPem.string(),
                                             "-certfile",
                                             identity_.caPems.string(),
                                             "-name",
                                             "My Cert",
                                             "-passout",
                                             "pass:" + kAscii.opensslBytes,
                                             "-out",
                                             old.string()};
            argv.insert(argv.end(), c.exportOptions.begin(), c.exportOptions.end());
            RunChecked(argv);
        }
        std::string newPath;
        ASSERT_TRUE(Rewrite(old, kAscii.Kept(), newPath));

        const std::vector<std::string> oldLines =
            AlgorithmLines(OpensslInfo(old, kAscii.opensslBytes).errors);
        const ProcessResult newInfo = OpensslInfo(newPath, kAscii.opensslBytes);
        const std::vector<std::string> newLines = AlgorithmLines(newInfo.errors);
        // Rules out two empty listings comparing as equal, and makes the indexes 2 and 3 below
        // valid. Those are the encrypted certificate data and the key bag, after the two MAC
        // lines.
        ASSERT_EQ(newLines.size(), 4u);
        EXPECT_EQ(newLines, oldLines);
        const std::string keyId = SpacedHex(GetCertificateFingerprint(identity_.old.get()));
        EXPECT_EQ(Count(newInfo.output, "localKeyID: " + keyId), 2u) << newInfo.output;
        EXPECT_EQ(Count(newInfo.output, "friendlyName: My Cert"), 2u) << newInfo.output;
        if (c.modern) {
            EXPECT_NE(newLines[2].find("PBES2, PBKDF2"), std::string::npos) << newLines[2];
            EXPECT_NE(newLines[3].find("PBES2, PBKDF2"), std::string::npos) << newLines[3];
            // This command does not pass -legacy, so a certificate safe that had slipped back to
            // 40-bit RC2 would fail to open. Run needs its namespace because inside a fixture the
            // plain name finds the member Run of ::testing::Test first.
            const ProcessResult plain =
                StoresTest::Run({"openssl", "pkcs12", "-info", "-nodes", "-passin",
                                 "pass:" + kAscii.opensslBytes, "-in", newPath});
            EXPECT_EQ(plain.exitCode, 0) << plain.errors;
            EXPECT_NE(plain.output.find(CertificatePem(identity_.renewed.get())),
                      std::string::npos);
        }

        const fs::path database = folder_ / (std::string(c.name) + "-nssdb");
        // certutil -N creates the database files but expects the directory to exist. The empty
        // database password lets the commands that follow run without a prompt.
        fs::create_directories(database);
        RunChecked({"certutil", "-N", "-d", "sql:" + database.string(), "--empty-password"});
        RunChecked({"pk12util", "-i", newPath, "-d", "sql:" + database.string(), "-W",
                    kAscii.opensslBytes});
        const ProcessResult keys = RunChecked({"certutil", "-K", "-d", "sql:" + database.string()});
        // certutil numbers the keys from "< 0>". A second key would appear as "< 1>" and raise the
        // count of "<" on the next line to 2.
        EXPECT_EQ(Count(keys.output, "< 0>"), 1u) << keys.output;
        EXPECT_EQ(Count(keys.output, "<"), 1u) << keys.output;
        // The user certificate: the line with its trust "u,u,u".
        const std::string listing =
            RunChecked({"certutil", "-L", "-d", "sql:" + database.string()}).output;
        // The "u" flag marks a certificate whose private key is in the database, so finding it
        // also shows that NSS matched the imported key to the certificate.
        const size_t trust = listing.find("u,u,u");
        ASSERT_NE(trust, std::string::npos) << listing;
        // If the entry is on the first line, rfind returns npos and adding 1 wraps to 0, the start
        // of the text.
        const size_t lineStart = listing.rfind('\n', trust) + 1;
        std::string nickname = listing.substr(lineStart, trust - lineStart);
        // certutil pads the nickname column with spaces. Only the trailing ones are cut, so the
        // space inside "My Cert" stays.
        nickname.erase(nickname.find_last_not_of(' ') + 1);
        EXPECT_EQ(nickname, "My Cert");
        const ProcessResult pem =
            RunChecked({"certutil", "-L", "-d", "sql:" + database.string(), "-a", "-n", nickname});
        std::string text = pem.output;
        // certutil ends its PEM lines with CR LF while the expected text has LF only, so the
        // carriage returns are removed before comparing.
        std::erase(text, '\r');
        EXPECT_EQ(text, CertificatePem(identity_.renewed.get()));
    }
}
