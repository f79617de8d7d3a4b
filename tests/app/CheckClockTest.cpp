#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "app/CertificateCheck.h"
#include "certs/CertificateValidity.h"
#include "common/StringTable.h"
#include "support/CertFactory.h"

using namespace TestSupport;

namespace {

constexpr long long kHour = 60 * 60;
constexpr long long kDay = 24 * kHour;

// One certificate, one moment: whether it is valid then, and what the check says of it
// without a renewal.
struct Moment {
    const char* what;
    long long notAfterFromNow;  // seconds from the fixed moment to the certificate's notAfter
    int warnDays;
    bool valid;
    const char* text;
};

// The check measures every row from the one moment it is given, so the day wording is the
// same whenever the test runs; validity is asked at the same moment.
TEST(CheckClock, ValidityAndDayWordingAtFixedMoments) {
    VtrCommon::SetLanguage(VtrCommon::Language::English);
    const std::time_t now = UtcTime(2031, 5, 10, 12, 0, 0);
    const Moment moments[] = {
        {"well ahead", 40 * kDay, 30, true, "up to date"},
        {"just outside the warning", 30 * kDay + 1, 30, true, "up to date"},
        {"at the warning's edge", 30 * kDay, 30, true, "expires in 30 days, no renewal yet"},
        {"tomorrow", kDay, 30, true, "expires in 1 days, no renewal yet"},
        {"later today", 3 * kHour, 30, true, "expires today, no renewal yet"},
        {"in one second", 1, 30, true, "expires today, no renewal yet"},
        {"this very second", 0, 30, false, "expired today, no renewal yet"},
        {"earlier today", -3 * kHour, 30, false, "expired today, no renewal yet"},
        {"yesterday", -kDay, 30, false, "expired 1 days ago, no renewal yet"},
        {"a week ago", -7 * kDay - kHour, 30, false, "expired 7 days ago, no renewal yet"},
        {"no warning period, later today", 3 * kHour, 0, true, "up to date"},
    };
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.what);
        CertOptions options;
        options.notBefore = TimeSpec::At(now - 400 * kDay);
        options.notAfter = TimeSpec::At(now + moment.notAfterFromNow);
        const X509Ptr certificate = MakeCertificate(options);
        EXPECT_EQ(IsValidAt(certificate.get(), now), moment.valid);
        EXPECT_EQ(IsExpiredAt(certificate.get(), now), !moment.valid);

        CheckedCertificate row;
        SetTimeLeft(row, now + moment.notAfterFromNow, now);
        row.state = StateWithoutRenewal(row, moment.warnDays);
        EXPECT_EQ(CheckStateText(row), moment.text);
        EXPECT_EQ(ExpiresWithoutRenewal(row, moment.warnDays),
                  row.state == CertificateState::ExpiresSoon);
    }
}

}  // namespace
