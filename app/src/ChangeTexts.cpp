/*
 * Puts the result of a certificate change, or of a store that was skipped, into words for the
 * user. Each line comes from a numbered entry of the string table, which is loaded as a format and
 * filled in. ChangePlaceText words the place first, and the longer lines take its finished text as
 * one of their arguments. Nothing is kept between calls, so they can be made in any order. The
 * arguments must stay in the order and of the type that the table's formats expect.
 */
#include "app/ChangeTexts.h"

#include "app/ProposalModel.h"
#include "common/Format.h"
#include "common/StringTable.h"
#include "common/UtfConverter.h"

namespace {

constexpr unsigned kStringFailedLine = 479;
constexpr unsigned kStringInPersonalStore = 480;
constexpr unsigned kStringOnToken = 481;
constexpr unsigned kStringInNewFile = 482;
constexpr unsigned kStringInFile = 700;
constexpr unsigned kStringAlreadyThereLine = 763;
constexpr unsigned kStringAlreadyThere = 764;
constexpr unsigned kStringKeyLabelled = 811;
constexpr unsigned kStringSkippedStore = 944;

// The personal store leaves the switch and shares the last return, so a value outside the
// enumeration also gets a text.
unsigned PlaceString(ChangePlace place) {
    switch (place) {
        case ChangePlace::NewFile:
            return kStringInNewFile;
        case ChangePlace::PfxFile:
            return kStringInFile;
        case ChangePlace::Token:
            return kStringOnToken;
        case ChangePlace::PersonalStore:
            break;
    }
    return kStringInPersonalStore;
}

}  // namespace

std::string ChangePlaceText(ChangePlace place, const std::string& where,
                            const std::string& storeName) {
    // The store name replaces `where` only for a personal store that has one; a token with both
    // set still shows `where`. Both choices are const strings, so the reference binds to a
    // parameter and nothing is copied.
    const std::string& named =
        place == ChangePlace::PersonalStore && !storeName.empty() ? storeName : where;
    return VtrCommon::FormatText(VtrCommon::LoadString(PlaceString(place)).c_str(), named.c_str());
}

std::string ChangeAlreadyThereText(ChangePlace place, const std::string& where,
                                   const std::string& storeName) {
    return VtrCommon::FormatText(VtrCommon::LoadString(kStringAlreadyThere).c_str(),
                                 ChangePlaceText(place, where, storeName).c_str());
}

std::string SkippedStoreText(const SkippedStore& store) {
    return VtrCommon::FormatText(VtrCommon::LoadString(kStringSkippedStore).c_str(),
                                 store.store.c_str(), FailureReasonText(store.reason).c_str());
}

std::string ChangeAlreadyThereLine(const std::string& oldText, const std::string& oldFingerprint,
                                   const std::string& newFingerprint, ChangePlace place,
                                   const std::string& where, const std::string& storeName) {
    // A missing fingerprint becomes "-", so its position in the line is never blank.
    return VtrCommon::FormatText(VtrCommon::LoadString(kStringAlreadyThereLine).c_str(),
                                 oldText.c_str(),
                                 oldFingerprint.empty() ? "-" : oldFingerprint.c_str(),
                                 newFingerprint.empty() ? "-" : newFingerprint.c_str(),
                                 ChangePlaceText(place, where, storeName).c_str());
}

std::string OldCertificateMark(const ProposalModel& model, size_t row) {
    const std::string& oldFingerprint = model.OwnFingerprint(row);
    if (!oldFingerprint.empty()) return oldFingerprint;
    // A card key without a certificate is known by its label.
    if (model.RowKind(row) == ProposalRowKind::CardKey) {
        return VtrCommon::FormatText(VtrCommon::LoadString(kStringKeyLabelled).c_str(),
                                     UtfConverter::ToDisplayUtf8(model.RawLabel(row)).c_str());
    }
    return "-";
}

std::string ChangeFailureText(const ProposalModel& model, const AppliedChange& change) {
    // The row number is looked up in the model, so the change must come from this same model.
    const std::string oldText = model.CellText(change.row, kColumnOldCertificate);
    return VtrCommon::FormatText(
        VtrCommon::LoadString(kStringFailedLine).c_str(), oldText.c_str(),
        OldCertificateMark(model, change.row).c_str(),
        ChangePlaceText(change.place, change.where, change.storeName).c_str(),
        FailureReasonText(change.reason).c_str());
}
