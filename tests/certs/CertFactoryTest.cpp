/*
 * Checks the certificate factory that other tests build on, so that a wrong certificate is noticed
 * here and not as a puzzling failure elsewhere. Certificates are built from options and then read
 * back by something other than the factory: the openssl command line for names, usages and the
 * signature, and library accessors for the time fields. The last test sends a certificate through
 * DER and PEM and expects an equal one back.
 */
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "support/CertFactory.h"
#include "support/Process.h"
#include "support/TempDir.h"

using namespace TestSupport;

// Compares pointers, not key contents: a slot hands out one shared object, which the callers here
// use without freeing.
TEST(CertFactoryTest, KeyPoolReturnsTheSameKeyForTheSameSlot) {
    EVP_PKEY* first = GetTestKey(KeyType::Rsa2048, 0);
    EXPECT_EQ(first, GetTestKey(KeyType::Rsa2048, 0));
    EXPECT_NE(first, GetTestKey(KeyType::Rsa2048, 1));
    EXPECT_EQ(EVP_PKEY_get_bits(first), 2048);
    EXPECT_EQ(EVP_PKEY_get_id(GetTestKey(KeyType::EcP256, 0)), EVP_PKEY_EC);
}

TEST(CertFactoryTest, OpensslReadsWhatTheOptionsSay) {
    X509Ptr ca = MakeCaCertificate("Test CA", GetTestKey(KeyType::EcP256, 0));
    CertOptions options;
    // Two CN entries with an O between them show that the order is kept and repeated attributes
    // are not merged; the accented letters exercise UTF-8.
    options.subject = {{"CN", "Zoë Példa"}, {"O", "Example"}, {"CN", "Second"}};
    options.issuerCertificate = ca.get();
    options.issuerKey = GetTestKey(KeyType::EcP256, 0);
    // openssl prints serials in hexadecimal, so 0x1234 is expected below as "serial=1234".
    options.serial = 0x1234;
    options.keyUsage = KeyUsage::kNonRepudiation;
    // The second OID has no registered name, so openssl prints it in dotted form after "Code
    // Signing".
    options.extendedKeyUsage = std::vector<std::string>{Oid::kCodeSigning, "1.2.3.4.5"};
    options.qcStatements =
        std::vector<QcStatement>{QcStatement::Compliance(), QcStatement::Type({Oid::kQcTypeEsign})};
    X509Ptr certificate = MakeCertificate(options);

    TempDir folder;
    WritePemFile(folder / "cert.pem", certificate.get());
    WritePemFile(folder / "ca.pem", ca.get());
    // The utf8 option lets the accented letters through in the name output, and sep_comma_plus
    // separates the parts with a bare comma, which the search strings below rely on.
    ProcessResult shown = RunOpenssl({"x509", "-in", (folder / "cert.pem").string(), "-noout",
                                      "-nameopt", "utf8,sep_comma_plus", "-subject", "-issuer",
                                      "-serial", "-ext", "keyUsage,extendedKeyUsage"});
    ASSERT_EQ(shown.exitCode, 0) << shown.errors;
    EXPECT_NE(shown.output.find("CN=Zoë Példa,O=Example,CN=Second"), std::string::npos)
        << shown.output;
    EXPECT_NE(shown.output.find("issuer=CN=Test CA"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("serial=1234"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("Non Repudiation"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("Code Signing, 1.2.3.4.5"), std::string::npos) << shown.output;

    // This passes only if the signature was made with the key in the CA certificate, which is why
    // issuerKey above uses the same slot as the CA.
    ProcessResult verified = RunOpenssl(
        {"verify", "-CAfile", (folder / "ca.pem").string(), (folder / "cert.pem").string()});
    EXPECT_EQ(verified.exitCode, 0) << verified.output << verified.errors;

    // The statements are looked for in the raw ASN.1 dump; only the presence of the extension's
    // OID is checked, not its content.
    ProcessResult statements =
        RunOpenssl({"asn1parse", "-in", (folder / "cert.pem").string(), "-i"});
    ASSERT_EQ(statements.exitCode, 0) << statements.errors;
    EXPECT_NE(statements.output.find("qcStatements"), std::string::npos) << statements.output;
}

TEST(CertFactoryTest, TimesUseTheRequestedEncoding) {
    CertOptions options;
    options.key = GetTestKey(KeyType::EcP256, 0);
    // Either encoding could hold a 2016 date, so the type seen below comes from the request and
    // not from the year.
    options.notBefore = TimeSpec::AtUtc(2016, 6, 30, 12, 0, 0, TimeSpec::Encoding::GeneralizedTime);
    // UTCTime keeps two digits of the year: 2030 becomes "30", and the expected text starts with
    // 300102.
    options.notAfter = TimeSpec::AtUtc(2030, 1, 2, 3, 4, 5, TimeSpec::Encoding::UtcTime);
    X509Ptr certificate = MakeCertificate(options);
    const ASN1_TIME* notBefore = X509_get0_notBefore(certificate.get());
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate.get());
    EXPECT_EQ(ASN1_STRING_type(notBefore), V_ASN1_GENERALIZEDTIME);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(notBefore))),
              "20160630120000Z");
    EXPECT_EQ(ASN1_STRING_type(notAfter), V_ASN1_UTCTIME);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(notAfter))),
              "300102030405Z");
}

TEST(CertFactoryTest, EncodingsRoundTrip) {
    X509Ptr certificate = MakeCertificate({});
    X509Ptr fromDer = FromDer(ToDer(certificate.get()));
    X509Ptr fromPem = FromPem(ToPem(certificate.get()));
    EXPECT_EQ(X509_cmp(certificate.get(), fromDer.get()), 0);
    EXPECT_EQ(X509_cmp(certificate.get(), fromPem.get()), 0);
    // This header is that of an unencrypted PKCS#8 key; the older RSA form would read "BEGIN RSA
    // PRIVATE KEY".
    EXPECT_NE(PrivateKeyToPem(GetTestKey(KeyType::Rsa2048, 0)).find("BEGIN PRIVATE KEY"),
              std::string::npos);
}
