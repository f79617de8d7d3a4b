// Which certificates of an answer or an archive a run keeps: those for its keys and the
// authorities', decided as each is read; the others are counted.

#include "certs/RenewalFilter.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "RepoTestHelpers.h"
#include "certs/Fingerprint.h"
#include "certs/Hex.h"
#include "certs/RepositoryAnswer.h"
#include "certs/ZipCertificates.h"
#include "support/CertFactory.h"
#include "support/Process.h"
#include "support/TempDir.h"

using namespace TestSupport;

namespace {

// Checks which certificates RenewalFilter keeps, first by asking it directly and then by handing
// it to the readers of repository answers and zip archives. Fixture makes the certificates, the
// user ones through UserCertificate, gives each a name and notes whether it should be kept.
// Certificates that come back from a reader are new objects, so they are traced to their names by
// fingerprint. Each check then compares sorted names with the expected ones and reads the filter's
// count of those left out.
X509Ptr UserCertificate(EVP_PKEY* key, const std::string& name,
                        std::vector<RawExtension> extensions = {}) {
    CertOptions options;
    options.key = key;
    options.subject = CommonNames({name});
    options.issuerKey = GetTestKey(KeyType::EcP256, 9);
    options.issuer = CommonNames({"Issuing CA"});
    options.extraExtensions = std::move(extensions);
    return MakeCertificate(options);
}

// The subject key identifier extension stating these bytes.
RawExtension StatedKeyIdentifier(const std::string& hex) {
    std::vector<unsigned char> bytes;
    EXPECT_TRUE(HexToBytes(hex, bytes));
    // The extension's value is itself a DER OCTET STRING: tag 0x04, one length byte, then the
    // content. An identifier of 20 bytes starts with 0x04 0x14. A single length byte is enough for
    // up to 127 bytes; longer content would need DER's long form.
    std::vector<unsigned char> value{0x04, static_cast<unsigned char>(bytes.size())};
    value.insert(value.end(), bytes.begin(), bytes.end());
    return {"2.5.29.14", value, false};
}

// The run's keys: an RSA key, an EC key held with its point uncompressed, and one held
// with it compressed. Certificates are for those keys in either form, for other keys, and
// of authorities.
struct Fixture {
    // Adds eight certificates, of which six are to be kept and two, for keys that are not the
    // run's, left out. That is where the 2 expected from LeftOut comes from; a certificate added
    // here with false raises it.
    Fixture() {
        EVP_PKEY* rsa = GetTestKey(KeyType::Rsa2048, 0);
        EVP_PKEY* ec = GetTestKey(KeyType::EcP256, 0);
        EVP_PKEY* heldCompressed = GetTestKey(KeyType::EcP256, 1);
        compressedEc = CompressedPointCopy(ec);
        compressedHeld = CompressedPointCopy(heldCompressed);
        // The identifiers are taken from throwaway certificates. The second comes from an
        // uncompressed point and the third from a compressed one, while the certificates below
        // also use the opposite forms, so a match must not depend on how the point is encoded.
        runKeys = {GetKeyIdentifier(UserCertificate(rsa, "id").get()),
                   GetKeyIdentifier(UserCertificate(ec, "id").get()),
                   GetKeyIdentifier(UserCertificate(compressedHeld.get(), "id").get())};
        Add("rsa", UserCertificate(rsa, "Rsa User"), true);
        Add("ec", UserCertificate(ec, "Ec User"), true);
        Add("ec compressed", UserCertificate(compressedEc.get(), "Ec User"), true);
        Add("held compressed, certified uncompressed", UserCertificate(heldCompressed, "Third"),
            true);
        // Its own key, number 4, is not one of the run's. Only the identifier stated in the
        // extension matches, and that has to be enough to keep it.
        Add("stated key identifier of a run key",
            UserCertificate(GetTestKey(KeyType::EcP256, 4), "Stated",
                            {StatedKeyIdentifier(*runKeys.begin())}),
            true);
        // Key 9 is not a run key either; this one is kept because it is an authority's
        // certificate.
        Add("authority of another key",
            MakeCaCertificate("Issuing CA", GetTestKey(KeyType::EcP256, 9)), true);
        Add("other RSA key", UserCertificate(GetTestKey(KeyType::Rsa2048, 1), "Other"), false);
        Add("other EC key", UserCertificate(GetTestKey(KeyType::EcP256, 2), "Other"), false);
    }
    void Add(const std::string& name, X509Ptr certificate, bool kept) {
        // The fingerprint has to be taken before the move below, which leaves the pointer empty.
        fingerprints[GetCertificateFingerprint(certificate.get())] = name;
        if (kept) expectedKept.push_back(name);
        certificates.push_back(std::move(certificate));
    }
    std::vector<std::string> Names(const OwnedCertificateSet& set) const {
        std::vector<std::string> names;
        for (X509* certificate : set)
            names.push_back(fingerprints.at(GetCertificateFingerprint(certificate)));
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> SortedKept() const {
        std::vector<std::string> names = expectedKept;
        std::sort(names.begin(), names.end());
        return names;
    }

    EvpPkeyPtr compressedEc, compressedHeld;
    KeyIdentifierSet runKeys;
    std::vector<X509Ptr> certificates;
    std::map<std::string, std::string> fingerprints;
    std::vector<std::string> expectedKept;
};

}  // namespace

TEST(RenewalFilter, KeepsTheRunsKeysAndTheAuthoritiesAndCountsTheRest) {
    const Fixture fixture;
    RenewalFilter filter(fixture.runKeys);
    std::vector<std::string> kept;
    for (const X509Ptr& certificate : fixture.certificates) {
        // Keeps also does the counting: each certificate it turns down adds one to LeftOut, so it
        // is asked once for each.
        if (filter.Keeps(certificate.get())) {
            kept.push_back(fixture.fingerprints.at(GetCertificateFingerprint(certificate.get())));
        }
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, fixture.SortedKept());
    EXPECT_EQ(filter.LeftOut(), 2u);

    // Without keys to go by (and by default) nothing is left out.
    for (RenewalFilter keepsAll : {RenewalFilter(), RenewalFilter(KeyIdentifierSet{})}) {
        for (const X509Ptr& certificate : fixture.certificates) {
            EXPECT_TRUE(keepsAll.Keeps(certificate.get()));
        }
        EXPECT_EQ(keepsAll.LeftOut(), 0u);
    }
}

TEST(RenewalFilter, AnswersAndArchivesHoldOnlyWhatTheFilterKeeps) {
    const Fixture fixture;
    std::vector<std::string> pems;
    for (const X509Ptr& certificate : fixture.certificates)
        pems.push_back(ToPem(certificate.get()));
    {
        RenewalFilter filter(fixture.runKeys);
        std::string errorText;
        const OwnedCertificateSet read =
            ParseRepositoryAnswer(CertificatesJson(pems), errorText, &filter);
        // Leaving certificates out is not an error; the text stays empty although two are missing
        // from the result.
        EXPECT_EQ(errorText, "");
        EXPECT_EQ(fixture.Names(read), fixture.SortedKept());
        EXPECT_EQ(filter.LeftOut(), 2u);
    }
    TempDir folder;
    // With -j the archive stores bare file names without their folders.
    std::vector<std::string> zip = {"zip", "-q", "-j", (folder.path() / "renewals.zip").string()};
    for (size_t i = 0; i < fixture.certificates.size(); ++i) {
        const auto file = folder.path() / ("c" + std::to_string(i) + ".der");
        WriteDerFile(file, fixture.certificates[i].get());
        zip.push_back(file.string());
    }
    // Without the archive the checks below would say nothing about the filter, so the test ends
    // here if zip fails.
    ASSERT_EQ(RunProcess(zip).exitCode, 0);
    // A new filter, because the count adds up over a filter's life: one used for both readers
    // would end at 4 instead of 2.
    RenewalFilter filter(fixture.runKeys);
    std::string errorText;
    const OwnedCertificateSet read =
        ReadZipCertificates(folder.path() / "renewals.zip", errorText, &filter);
    EXPECT_EQ(errorText, "");
    EXPECT_EQ(fixture.Names(read), fixture.SortedKept());
    EXPECT_EQ(filter.LeftOut(), 2u);
}
