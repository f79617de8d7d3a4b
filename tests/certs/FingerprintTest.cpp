/*
 * Checks the SHA-1 fingerprint of a certificate, the identifier computed from its public key, and
 * the map from fingerprints to certificates. The reference values come from the openssl program: a
 * certificate or key is written to a temporary folder as PEM, openssl runs on it, and
 * ColonHexAfter cuts the hex digits out of what it prints. The remaining tests change one thing at
 * a time, such as the key, an extension or the signature, to show what each value depends on.
 */
#include "certs/Fingerprint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "support/CertFactory.h"
#include "support/Process.h"
#include "support/TempDir.h"

using namespace TestSupport;

namespace {

// The cast matters where char is signed: a byte above 0x7F would reach isxdigit as a negative
// number, which is undefined behaviour.
bool IsHexDigit(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// The first "AB:CD:..." run after `marker` in openssl's output, as "abcd...".
std::string ColonHexAfter(const std::string& output, const std::string& marker) {
    size_t position = output.find(marker);
    if (position == std::string::npos) return {};
    position += marker.size();
    // Skips to the first two hex digits directly followed by a colon, so the colon, line break and
    // indentation that openssl prints after a heading do not count. The bound position + 2 keeps
    // all three reads inside the text.
    while (position + 2 < output.size() &&
           !(IsHexDigit(output[position]) && IsHexDigit(output[position + 1]) &&
             output[position + 2] == ':')) {
        ++position;
    }
    std::string hex;
    // Takes digits and drops colons up to the first other character, normally the line break:
    // "AB:CD:12" gives "abcd12". Lower case is needed because openssl prints capitals and the
    // functions under test do not.
    for (; position < output.size(); ++position) {
        const char c = output[position];
        if (IsHexDigit(c)) {
            hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        } else if (c != ':') {
            break;
        }
    }
    return hex;
}

}  // namespace

TEST(Fingerprint, MatchesOpensslSha1Fingerprint) {
    TempDir folder;
    for (KeyType type : {KeyType::Rsa2048, KeyType::EcP256}) {
        CertOptions options;
        options.key = GetTestKey(type, 0);
        X509Ptr certificate = MakeCertificate(options);
        WritePemFile(folder / "cert.pem", certificate.get());
        ProcessResult result = RunOpenssl(
            {"x509", "-in", (folder / "cert.pem").string(), "-noout", "-fingerprint", "-sha1"});
        ASSERT_EQ(result.exitCode, 0) << result.errors;
        const std::string fingerprint = GetCertificateFingerprint(certificate.get());
        // 20 bytes of SHA-1 make 40 digits. The check also rules out two empty strings comparing
        // equal, since ColonHexAfter returns an empty one when the marker is not found.
        EXPECT_EQ(fingerprint.size(), 40u);
        EXPECT_EQ(fingerprint, ColonHexAfter(result.output, "Fingerprint="));
    }
    EXPECT_EQ(GetCertificateFingerprint(nullptr), "");
}

// With "subjectKeyIdentifier=hash" openssl stores the SHA-1 of the public key bits in a
// certificate of its own. That certificate and ours share only the key, so equal values show that
// nothing else enters the identifier.
TEST(KeyIdentifier, MatchesOpensslComputedSubjectKeyIdentifier) {
    TempDir folder;
    for (KeyType type : {KeyType::Rsa2048, KeyType::EcP256}) {
        EVP_PKEY* key = GetTestKey(type, 1);
        WritePrivateKeyPemFile(folder / "key.pem", key);
        ProcessResult made =
            RunOpenssl({"req", "-x509", "-new", "-key", (folder / "key.pem").string(), "-subj",
                        "/CN=Key Owner", "-days", "2", "-addext", "subjectKeyIdentifier=hash",
                        "-out", (folder / "req.pem").string()});
        ASSERT_EQ(made.exitCode, 0) << made.errors;
        ProcessResult shown = RunOpenssl({"x509", "-in", (folder / "req.pem").string(), "-noout",
                                          "-ext", "subjectKeyIdentifier"});
        ASSERT_EQ(shown.exitCode, 0) << shown.errors;
        const std::string opensslIdentifier = ColonHexAfter(shown.output, "Key Identifier");
        // Stops here if no full identifier was cut from the output, so that a parsing problem is
        // not reported as a wrong GetKeyIdentifier.
        ASSERT_EQ(opensslIdentifier.size(), 40u) << shown.output;

        // Our own certificate for the same key, and one that carries no identifier at all.
        CertOptions options;
        options.key = key;
        X509Ptr certificate = MakeCertificate(options);
        EXPECT_EQ(GetKeyIdentifier(certificate.get()), opensslIdentifier);
    }
}

// Both certificates have the same key, and only one carries an extension with a different
// identifier. Equal results show that the extension is ignored.
TEST(KeyIdentifier, ComputedFromTheKeyNotFromTheExtension) {
    CertOptions options;
    options.key = GetTestKey(KeyType::EcP256, 0);
    options.extraExtensions.push_back(
        {"2.5.29.14", {0x04, 0x04, 0xDE, 0xAD, 0xBE, 0xEF}});  // a wrong subjectKeyIdentifier
    X509Ptr withWrongExtension = MakeCertificate(options);
    // The options are used again, so without this the second certificate would carry the extension
    // too and the comparison would prove nothing.
    options.extraExtensions.clear();
    X509Ptr plain = MakeCertificate(options);
    EXPECT_EQ(GetKeyIdentifier(withWrongExtension.get()), GetKeyIdentifier(plain.get()));
}

TEST(KeyIdentifier, OneIdentifierPerKey) {
    CertOptions options;
    options.key = GetTestKey(KeyType::EcP256, 0);
    X509Ptr first = MakeCertificate(options);
    options.subject = CommonNames({"Renewed"});
    options.notAfter = TimeSpec::DaysFromNow(700);
    X509Ptr renewal = MakeCertificate(options);
    options.key = GetTestKey(KeyType::EcP256, 1);
    X509Ptr other = MakeCertificate(options);

    EXPECT_EQ(GetKeyIdentifier(first.get()), GetKeyIdentifier(renewal.get()));
    // Three certificates with two keys give two identifiers, because first and renewal fall
    // together. The set holds plain pointers; the X509Ptr variables stay the owners.
    const KeyIdentifierSet identifiers =
        GetKeyIdentifiers(CertificateSet{first.get(), renewal.get(), other.get()});
    EXPECT_EQ(identifiers,
              (KeyIdentifierSet{GetKeyIdentifier(first.get()), GetKeyIdentifier(other.get())}));
    EXPECT_TRUE(GetKeyIdentifiers(CertificateSet{}).empty());
}

TEST(Fingerprint, DiffersWhenOnlyTheSignatureDiffers) {
    // ECDSA signatures are randomised: the same content signed twice gives two certificates.
    CertOptions options;
    options.key = GetTestKey(KeyType::EcP256, 0);
    // The serial and both dates are pinned so that the two calls below sign exactly the same
    // content.
    options.serial = 42;
    options.notBefore = TimeSpec::AtUtc(2024, 1, 1);
    options.notAfter = TimeSpec::AtUtc(2034, 1, 1);
    X509Ptr first = MakeCertificate(options);
    X509Ptr second = MakeCertificate(options);

    // Encodes the signed part of the certificate, everything but the signature and its algorithm.
    // Given a null pointer, OpenSSL allocates the buffer itself, so the bytes are copied out
    // before OPENSSL_free.
    auto tbs = [](X509* certificate) {
        unsigned char* der = nullptr;
        const int length = i2d_re_X509_tbs(certificate, &der);
        std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
        OPENSSL_free(der);
        return bytes;
    };
    // Only with equal content does the difference below prove that the fingerprint covers the
    // signature as well.
    ASSERT_EQ(tbs(first.get()), tbs(second.get()));
    EXPECT_NE(GetCertificateFingerprint(first.get()), GetCertificateFingerprint(second.get()));
}

TEST(BuildFingerprintMap, OneEntryPerFingerprint) {
    CertOptions options;
    options.key = GetTestKey(KeyType::EcP256, 0);
    X509Ptr first = MakeCertificate(options);
    X509Ptr copy(X509_dup(first.get()));  // another object, same certificate
    X509Ptr other = MakeCertificate(options);

    // first and copy share a fingerprint and so one entry. other is signed anew and gets its own,
    // although its options are the same.
    const FingerprintMap map = BuildFingerprintMap({first.get(), copy.get(), other.get()});
    ASSERT_EQ(map.size(), 2u);
    const auto entry = map.find(GetCertificateFingerprint(first.get()));
    ASSERT_NE(entry, map.end());
    // Which of two equal certificates the map keeps is left open, so callers must not rely on
    // getting a particular object back.
    EXPECT_TRUE(entry->second == first.get() || entry->second == copy.get());
    EXPECT_EQ(map.at(GetCertificateFingerprint(other.get())), other.get());
    EXPECT_TRUE(std::is_sorted(map.begin(), map.end(),
                               [](const auto& a, const auto& b) { return a.first < b.first; }));
}
