// The PEM texts of a repository answer: the common shape (one certificate block as the
// library writes it) is decoded by the reader itself, every other shape by the library's PEM
// reader; both must take the same texts to the same certificates and refuse the same texts.

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <string>

#include "RepoTestHelpers.h"
#include "certs/RepositoryAnswer.h"

using namespace TestSupport;

namespace {

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The base64 of `pem` in lines of `width` characters, between the armour lines.
std::string Rewrapped(const std::string& pem, size_t width) {
    const std::string begin = "-----BEGIN CERTIFICATE-----\n";
    const std::string end = "-----END CERTIFICATE-----\n";
    const std::string body =
        Replace(pem.substr(begin.size(), pem.size() - begin.size() - end.size()), "\n", "");
    std::string wrapped = begin;
    for (size_t at = 0; at < body.size(); at += width) wrapped += body.substr(at, width) + "\n";
    return wrapped + end;
}

}  // namespace

TEST(RepositoryPemShapes, EveryShapeTheLibraryReadsGivesTheSameCertificate) {
    const X509Ptr certificate = MakeCertificate(CertOptions{});
    const std::string pem = ToPem(certificate.get());
    ASSERT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    const std::string noBreakAtEnd = pem.substr(0, pem.size() - 1);
    const std::string body = pem.substr(28, pem.size() - 28 - 26);
    const struct {
        const char* name;
        std::string text;
        bool read;
    } cases[] = {
        {"as the library writes it", pem, true},
        {"without the last line break", noBreakAtEnd, true},
        {"CR LF line ends", Replace(pem, "\n", "\r\n"), true},
        {"76-character lines", Rewrapped(pem, 76), true},
        {"text before the block", "Subject: someone\n" + pem, true},
        {"another block first",
         "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n" + pem, true},
        {"the old X509 CERTIFICATE armour",
         Replace(pem, "CERTIFICATE-----", "X509 CERTIFICATE-----"), true},
        {"a character outside base64", Replace(pem, body.substr(0, 4), "AA*A"), false},
        {"cut short", pem.substr(0, pem.size() / 2) + "\n-----END CERTIFICATE-----\n", false},
        {"base64 that is not a certificate",
         "-----BEGIN CERTIFICATE-----\n" + Base64("not a certificate at all") +
             "\n-----END CERTIFICATE-----\n",
         false},
        {"padding in the middle", Replace(pem, body.substr(0, 4), "AA=="), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string errorText;
        const OwnedCertificateSet read =
            ParseRepositoryAnswer(CertificatesJson({c.text}), errorText);
        ASSERT_EQ(read.size(), c.read ? 1u : 0u);
        if (c.read) {
            EXPECT_EQ(X509_cmp(*read.begin(), certificate.get()), 0);
        }
        EXPECT_TRUE(errorText.empty()) << errorText;
    }
}
