#pragma once

#include <string>

#include "common/StringTable.h"

// String-table numbers of the certificate texts.
namespace LabelString {
constexpr unsigned kCertificate = 103;
constexpr unsigned kAuthentication = 104;
constexpr unsigned kEncryption = 105;
constexpr unsigned kSigning = 106;
constexpr unsigned kSubject = 107;
constexpr unsigned kQualifiedSigning = 263;
constexpr unsigned kCodeSigning = 308;
constexpr unsigned kRootCa = 314;
constexpr unsigned kCa = 315;
constexpr unsigned kSealing = 322;
constexpr unsigned kQualifiedSealing = 323;
}  // namespace LabelString

// Replaces `label` with string `number`; a text that cannot be loaded leaves the label as it
// was.
inline void LoadLabel(std::string& label, unsigned number) {
    std::string text = VtrCommon::LoadString(number);
    if (!text.empty()) label = std::move(text);
}
