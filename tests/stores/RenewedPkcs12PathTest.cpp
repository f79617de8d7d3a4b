// The renewed file's name.

#include <gtest/gtest.h>
#include <limits.h>
#include <openssl/asn1.h>

#include "stores/Pkcs12Rewrite.h"

namespace {

// One row of the table. The time is kept as raw text so that a row can hold an invalid one, and an
// absent expected value means that no name may be returned.
struct NameCase {
    const char* name;
    std::string oldPath;
    int timeType;  // V_ASN1_UTCTIME or V_ASN1_GENERALIZEDTIME
    std::string time;
    std::optional<std::string> expected;
};
// Must stay in the namespace of NameCase, where GoogleTest finds it by argument lookup.
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.name;
}

class RenewedPathTest : public ::testing::TestWithParam<NameCase> {};

}  // namespace

TEST_P(RenewedPathTest, ComposesFolderBaseDateAndExtension) {
    const NameCase& c = GetParam();
    ASN1_TIME* time = ASN1_STRING_type_new(c.timeType);
    // Copies the bytes without checking that they form a time, which lets "garbage" reach the
    // function.
    ASN1_STRING_set(time, c.time.data(), static_cast<int>(c.time.size()));
    // EXPECT, not ASSERT, so that a mismatch still reaches the free below.
    EXPECT_EQ(RenewedPkcs12Path(c.oldPath, time), c.expected);
    ASN1_STRING_free(time);
}

// The date adds 9 bytes. 242 + 9 + 4 for ".pfx" gives 255, the longest file name Linux allows; 243
// gives 256. PathTooLong starts at PATH_MAX - 6 and would end at PATH_MAX + 3. UTCTime years from
// 50 mean 19xx, those below 50 mean 20xx.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenewedPathTest,
    ::testing::Values(
        NameCase{"Pfx", "/keys/mycert.pfx", V_ASN1_UTCTIME, "190531235959Z",
                 "/keys/mycert_20190531.pfx"},
        NameCase{"DotsInName", "/d/a.b.p12", V_ASN1_GENERALIZEDTIME, "20510102000000Z",
                 "/d/a.b_20510102.p12"},
        NameCase{"UtcYear50", "/k/x.pfx", V_ASN1_UTCTIME, "500101000000Z", "/k/x_19500101.pfx"},
        NameCase{"UtcYear49", "/k/x.pfx", V_ASN1_UTCTIME, "491231235959Z", "/k/x_20491231.pfx"},
        NameCase{"NoExtension", "/k/mycert", V_ASN1_UTCTIME, "190531000000Z", "/k/mycert_20190531"},
        NameCase{"RelativeName", "mycert.pfx", V_ASN1_UTCTIME, "190531000000Z",
                 "mycert_20190531.pfx"},
        NameCase{"UnreadableTime", "/k/x.pfx", V_ASN1_UTCTIME, "garbage", "/k/x_.pfx"},
        NameCase{"LongestName", "/k/" + std::string(242, 'n') + ".pfx", V_ASN1_UTCTIME,
                 "190531000000Z", "/k/" + std::string(242, 'n') + "_20190531.pfx"},
        NameCase{"NameTooLong", "/k/" + std::string(243, 'n') + ".pfx", V_ASN1_UTCTIME,
                 "190531000000Z", std::nullopt},
        NameCase{"PathTooLong", std::string(PATH_MAX - 12, 'd') + "/x.pfx", V_ASN1_UTCTIME,
                 "190531000000Z", std::nullopt},
        NameCase{"NoName", "/k/", V_ASN1_UTCTIME, "190531000000Z", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });
