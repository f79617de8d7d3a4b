/*
 * Makes the keys, certificates and old PKCS#12 files that tests rewrite, and reads results back as
 * text or OpenSSL objects. An identity is built first, in a folder that must outlast it because
 * the openssl command later reads its PEM files. WriteOldPkcs12 takes the command's inputs from
 * those files but the library's from the loaded objects. OpensslInfo and AlgorithmLines then serve
 * to compare the encryption of two containers.
 */
#include "Pkcs12TestKit.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include <ctime>
#include <fstream>
#include <sstream>

namespace StoresTest {

Pkcs12Identity::Pkcs12Identity(const fs::path& folder, KeyKind kind) {
    CertificateMaker maker(folder);
    const auto rootKey = maker.Key("root", KeyKind::Ec);
    const auto secondKey = maker.Key("second", KeyKind::Ec);
    const auto ca1Pem = maker.Ca("root", rootKey, "/CN=Root One");
    const auto ca2Pem = maker.Ca("second-ca", secondKey, "/CN=Second CA");
    // The user key is the third one asked for: with KeyKind::Ec it is EC key 2 of the pool and the
    // foreign one is 3, with KeyKind::Rsa they are RSA key 0 and EC key 2.
    keyPem = maker.Key("user", kind);
    oldPem = maker.Issue("old", keyPem, "/CN=PFX User", ca1Pem, rootKey, 30);
    newPem = maker.Issue("new", keyPem, "/CN=PFX User", ca1Pem, rootKey, 400);
    const auto otherKey = maker.Key("other", KeyKind::Ec);
    // Same subject, issuer and lifetime as the renewed certificate, so only a comparison of keys
    // tells that it does not belong to the identity.
    foreign =
        LoadCertificate(maker.Issue("foreign", otherKey, "/CN=PFX User", ca1Pem, rootKey, 400));
    key = LoadKey(keyPem);
    old = LoadCertificate(oldPem);
    renewed = LoadCertificate(newPem);
    ca1 = LoadCertificate(ca1Pem);
    ca2 = LoadCertificate(ca2Pem);
    caPems = folder / "cas.pem";
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // command reads it.
    std::ofstream(caPems) << CertificatePem(ca1.get()) << CertificatePem(ca2.get());
}

void WriteOldPkcs12(const Pkcs12Identity& identity, const PasswordCase& password,
                    const fs::path& path, const std::vector<std::string>& extra) {
    // Absent is not the same as empty: PKCS#12 derives keys from no bytes for the first and from
    // two zero bytes for the second. An empty kept password takes the command path below.
    if (!password.kept) {
        X509StackPtr cas(sk_X509_new_null());
        for (auto [ca, name] : {std::pair{identity.ca1.get(), "Root One"},
                                std::pair{identity.ca2.get(), "Second CA"}}) {
            // The alias becomes the friendly name in the container; setting it on a copy leaves
            // the identity's own certificates unnamed.
            X509* named = X509_dup(ca);
            X509_alias_set1(named, reinterpret_cast<const unsigned char*>(name), -1);
            sk_X509_push(cas.get(), named);
        }
        // A MAC iteration count of -1 leaves the MAC out, so the call below can add it with SHA-1
        // and one iteration, as -nomaciter does for the command.
        Pkcs12Ptr container(PKCS12_create(
            nullptr, "My Cert", identity.key.get(), identity.old.get(), cas.get(),
            NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_pbe_WithSHA1And40BitRC2_CBC, 2048, -1, 0));
        ASSERT_TRUE(container);
        ASSERT_EQ(PKCS12_set_mac(container.get(), nullptr, 0, nullptr, 0, 1, EVP_sha1()), 1);
        unsigned char* der = nullptr;
        const int length = i2d_PKCS12(container.get(), &der);
        WriteBytes(path, {der, der + length});
        OPENSSL_free(der);
        return;
    }
    std::vector<std::string> argv = {"openssl",
                                     "pkcs12",
                                     "-export",
                                     "-legacy",
                                     "-nomaciter",
                                     "-inkey",
                                     identity.keyPem.string(),
                                     "-in",
                                     identity.oldPem.string(),
                                     "-certfile",
                                     identity.caPems.string(),
                                     "-name",
                                     "My Cert",
                                     "-caname",
                                     "Root One",
                                     "-caname",
                                     "Second CA",
                                     "-passout",
                                     "pass:" + password.opensslBytes,
                                     "-out",
                                     path.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    RunChecked(argv);
}

// Uses Run, not RunChecked, so a wrong password comes back as an exit code and does not fail the
// test.
ProcessResult OpensslInfo(const fs::path& path, const std::string& bytes) {
    return Run({"openssl", "pkcs12", "-info", "-legacy", "-nodes", "-passin", "pass:" + bytes,
                "-in", path.string()});
}

std::vector<std::string> AlgorithmLines(const std::string& infoErrors) {
    std::vector<std::string> lines;
    std::istringstream in(infoErrors);
    std::string line;
    while (std::getline(in, line)) {
        // "MAC" counts only at the start of a line, "Iteration" anywhere in it.
        if (line.find("Iteration") != std::string::npos || line.find("MAC") == 0)
            lines.push_back(line);
    }
    return lines;
}

Pkcs12Ptr LoadPkcs12(const fs::path& path) {
    return ReadPkcs12File(path.string()).container;
}

std::string NotAfterDate(X509* certificate) {
    std::tm when{};
    ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &when);
    // Eight digits and the terminator fit; the date is in UTC.
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &when);
    return text;
}

}  // namespace StoresTest
