/*
 * Checks when IsRenewalOf accepts one certificate as the renewal of another. Each row of the table
 * changes a copy of the same base options, both certificates are built, and the answer must match
 * the row. Together the rows ask for the same key, a certificate valid now and an expiry day no
 * earlier than the old one's, while subject, issuer and serial play no part. All readable dates
 * are relative to today, so the rows do not age.
 */
#include <gtest/gtest.h>

#include <functional>

#include "certs/Fingerprint.h"
#include "support/CertFactory.h"

using namespace TestSupport;

namespace {

constexpr int64_t kDay = 86400;

// Midnight (UTC) of the day `days` from today.
time_t DayStart(int64_t days) {
    const time_t now = time(nullptr);
    // Unix time has exactly 86400 seconds per day, so the remainder is the time since midnight
    // UTC. For 1700000000 it is 80000, which gives midnight at 1699920000; one day on is
    // 1700006400.
    return now - now % kDay + days * kDay;
}

// The old certificate: issued 300 days ago, expiring in 60 days at noon.
CertOptions OldOptions() {
    CertOptions options;
    options.key = GetTestKey(KeyType::EcP256, 0);
    options.subject = CommonNames({"Holder"});
    options.notBefore = TimeSpec::At(DayStart(-300));
    // Noon leaves room on both sides, so that a row can expire earlier and still on the same day.
    options.notAfter = TimeSpec::At(DayStart(60) + kDay / 2);
    return options;
}

// What a row does not set stays as in the old certificate, the key above all. The name also
// becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct RenewalCase {
    const char* name;
    std::function<void(CertOptions&)> configure;  // applied to a copy of the old options
    bool expected;
};

// GoogleTest finds this by argument type and uses it to print a failing row; without it the struct
// would be shown as raw bytes.
void PrintTo(const RenewalCase& renewalCase, std::ostream* out) {
    *out << renewalCase.name;
}

const RenewalCase kCases[] = {
    {"SameKeyLater",
     [](CertOptions& o) {
         o.notBefore = TimeSpec::DaysFromNow(-1);
         o.notAfter = TimeSpec::At(DayStart(60 + 730));
     },
     true},
    {"SameKeyExpiringEarlierTheSameDay",
     [](CertOptions& o) {
         o.notBefore = TimeSpec::DaysFromNow(-1);
         // One second past midnight, 43199 seconds before the old expiry at noon, and still
         // accepted: expiries are compared by day, not by second.
         o.notAfter = TimeSpec::At(DayStart(60) + 1);
     },
     true},
    {"SameKeyExpiringADayEarlier",
     [](CertOptions& o) {
         o.notBefore = TimeSpec::DaysFromNow(-1);
         // 23:59:59 on day 59, only two seconds before the expiry in the row above, but on an
         // earlier day and therefore refused.
         o.notAfter = TimeSpec::At(DayStart(59) + kDay - 1);
     },
     false},
    {"NotYetValid",
     [](CertOptions& o) {
         // The expiry is the same as in the accepted first row, so only the start in the future
         // can cause the refusal.
         o.notBefore = TimeSpec::DaysFromNow(1);
         o.notAfter = TimeSpec::At(DayStart(60 + 730));
     },
     false},
    {"Expired",
     [](CertOptions& o) {
         o.notBefore = TimeSpec::DaysFromNow(-400);
         o.notAfter = TimeSpec::DaysFromNow(-1);
     },
     false},
    {"OtherKeySameSubject",
     [](CertOptions& o) {
         // The subject is still "Holder": an equal name does not make up for a different key.
         o.key = GetTestKey(KeyType::EcP256, 1);
         o.notBefore = TimeSpec::DaysFromNow(-1);
         o.notAfter = TimeSpec::At(DayStart(60 + 730));
     },
     false},
    {"OtherKeyTypeSameSubject",
     [](CertOptions& o) {
         o.key = GetTestKey(KeyType::Rsa2048, 0);
         o.notBefore = TimeSpec::DaysFromNow(-1);
         o.notAfter = TimeSpec::At(DayStart(60 + 730));
     },
     false},
    {"IssuerSubjectAndSerialDoNotMatter",
     [](CertOptions& o) {
         o.subject = CommonNames({"Someone Else"});
         o.issuer = CommonNames({"Ardenta Issuing CA 07"});
         o.issuerKey = GetTestKey(KeyType::EcP256, 2);
         o.serial = 7;
         o.notBefore = TimeSpec::DaysFromNow(-1);
         o.notAfter = TimeSpec::At(DayStart(60 + 730));
     },
     true},
    {"UncomparableNotBeforePasses",
     [](CertOptions& o) {
         // A start that cannot be read does not count against the renewal; the later expiry and
         // the same key still hold.
         o.notBefore = TimeSpec::Text("not a time", TimeSpec::Encoding::GeneralizedTime);
         o.notAfter = TimeSpec::At(DayStart(60 + 730));
     },
     true},
};

class RenewalRuleTest : public ::testing::TestWithParam<RenewalCase> {};

TEST_P(RenewalRuleTest, Decides) {
    X509Ptr old = MakeCertificate(OldOptions());
    CertOptions options = OldOptions();
    GetParam().configure(options);
    X509Ptr renewal = MakeCertificate(options);
    EXPECT_EQ(IsRenewalOf(old.get(), renewal.get()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, RenewalRuleTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RenewalCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace

// Key, validity and expiry day would all pass here, so sameness has to be ruled out separately.
// The duplicate is a different object, which shows that comparing pointers is not enough.
TEST(RenewalRule, ACertificateDoesNotRenewItself) {
    X509Ptr old = MakeCertificate(OldOptions());
    X509Ptr copy(X509_dup(old.get()));
    EXPECT_FALSE(IsRenewalOf(old.get(), old.get()));
    EXPECT_FALSE(IsRenewalOf(old.get(), copy.get()));
}

TEST(RenewalRule, OrderOfArgumentsMatters) {
    CertOptions options = OldOptions();
    X509Ptr old = MakeCertificate(options);
    // Only the expiry moves. Both certificates start on the same day, so a renewal need not start
    // later than the old one.
    options.notAfter = TimeSpec::At(DayStart(60 + 730));
    X509Ptr renewal = MakeCertificate(options);
    EXPECT_TRUE(IsRenewalOf(old.get(), renewal.get()));
    EXPECT_FALSE(IsRenewalOf(renewal.get(), old.get()));  // the old one expires earlier
}

TEST(RenewalRule, MissingCertificatesAreNoRenewal) {
    X509Ptr old = MakeCertificate(OldOptions());
    EXPECT_FALSE(IsRenewalOf(nullptr, old.get()));
    EXPECT_FALSE(IsRenewalOf(old.get(), nullptr));
}
