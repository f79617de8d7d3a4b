/*
 * Gives a refusal reason its keyword and its text in a chosen language. Both come from one table
 * that Find searches by enum value, so keyword and string number stay side by side. A reason
 * without a row yields an empty string from either function.
 */
#include "certs/RenewalRefusal.h"

namespace {

struct RefusalEntry {
    RenewalRefusal refusal;
    unsigned text;  // string-table number
    const char* keyword;
};

// A new RenewalRefusal value needs a row here, or its keyword and text come back empty.
constexpr RefusalEntry kRefusals[] = {
    {RenewalRefusal::ForeignIssuer, 832, "foreign-issuer"},
    {RenewalRefusal::NotAcceptedIssuer, 833, "not-accepted-issuer"},
    {RenewalRefusal::BadSignature, 834, "bad-signature"},
    {RenewalRefusal::NoTrustedPath, 835, "no-trusted-path"},
    {RenewalRefusal::InvalidPath, 836, "invalid-path"},
    {RenewalRefusal::Unverifiable, 837, "unverifiable"},
    {RenewalRefusal::OtherIssuerUnverifiable, 838, "other-issuer-unverifiable"},
};

const RefusalEntry* Find(RenewalRefusal refusal) {
    for (const RefusalEntry& entry : kRefusals) {
        if (entry.refusal == refusal) return &entry;
    }
    return nullptr;
}

}  // namespace

std::string RenewalRefusalKeyword(RenewalRefusal refusal) {
    const RefusalEntry* entry = Find(refusal);
    return entry != nullptr ? entry->keyword : "";
}

std::string RenewalRefusalText(RenewalRefusal refusal, VtrCommon::Language language) {
    const RefusalEntry* entry = Find(refusal);
    return entry != nullptr ? VtrCommon::LoadString(entry->text, language) : std::string();
}

std::string RenewalRefusalText(RenewalRefusal refusal) {
    // The language is asked for at each call, not remembered.
    return RenewalRefusalText(refusal, VtrCommon::CurrentLanguage());
}
