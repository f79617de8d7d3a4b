#include "app/CardBranch.h"

#include <openssl/crypto.h>

#include <memory>
#include <optional>
#include <vector>

#include "CardHolders.h"
#include "app/KeyIdentifier.h"
#include "certs/Fingerprint.h"
#include "common/Format.h"
#include "common/Settings.h"
#include "common/StringTable.h"
#include "pkcs11/PKCS11V220.h"
#include "platform/DynamicLibrary.h"
#include "platform/EventLog.h"

namespace {

constexpr unsigned kStringNoToken = 114;
constexpr unsigned kStringWrongPin = 115;

// The card's own failures are fixed English texts.
constexpr const char* kLibraryError = "PKCS#11 library error";
constexpr const char* kInitializeError = "PKCS#11 initialize error";
constexpr const char* kSlotInfoError = "PKCS#11 get slot info error";
constexpr const char* kTokenInfoError = "PKCS#11 get token info error";
constexpr const char* kOpenSessionError = "PKCS#11 open session error";
constexpr const char* kLogInError = "PKCS#11 log in error";

void ReportInformation(const std::string& text) {
    ReportEvent(EVENTLOG_INFORMATION_TYPE, text);
}

const char* YesNo(bool value) {
    return value ? "yes" : "no";
}

// The slot the person chose. With one token there is nothing to ask. With several, the
// list holds the slots whose description could be read; the chosen position selects the
// slot listed there, so two readers with the same description are still told apart.
bool SelectTokenSlot(PKCS11Base& card, const std::vector<CK_SLOT_ID>& slots, UserInterface& ui) {
    if (slots.size() == 1) {
        card.SelectSlot(slots.front());
        return true;
    }
    std::vector<std::string> descriptions;
    std::vector<CK_SLOT_ID> listed;
    for (const CK_SLOT_ID slot : slots) {
        card.SelectSlot(slot);
        const std::unique_ptr<SlotInfo> info = card.GetSlotInfo();
        if (!info) {
            ui.ShowMessage(kSlotInfoError, MessageIcon::Warning);
            continue;
        }
        descriptions.push_back(info->description);
        listed.push_back(slot);
    }
    const std::optional<size_t> chosen = ui.ChooseSlot(descriptions);
    if (!chosen) return false;
    // Nothing listed to choose from leaves slot 0, which the token query then refuses.
    card.SelectSlot(*chosen < listed.size() ? listed[*chosen] : 0);
    return true;
}

bool LogIn(PKCS11Base& card, RenewalRun& run, const TokenInfo& token, UserInterface& ui) {
    ReportInformation(VtrCommon::FormatText("Token has protected authentication path: %s",
                                            YesNo(token.protectedAuthenticationPath)));
    auto login = std::make_unique<CardLogin>(card);
    CardLogin& holder = *login;
    run.login = MakeRunResource(std::move(login));
    if (token.protectedAuthenticationPath) {
        holder.LogIn(std::nullopt);  // the reader's PIN pad asks
    } else {
        std::optional<std::string> pin = ui.AskPin(token.minPinLength, token.maxPinLength);
        if (!pin) return false;
        holder.LogIn(std::string_view(*pin));
        if (!pin->empty()) OPENSSL_cleanse(pin->data(), pin->size());
    }
    if (card.IsLoggedIn()) return true;
    if (holder.LastResult() == CKR_PIN_INCORRECT) {
        ui.ShowMessage(VtrCommon::LoadString(kStringWrongPin), MessageIcon::Error);
    } else {
        ui.ShowMessage(kLogInError, MessageIcon::Error);
    }
    return false;
}

void ReportTokenContent(const TokenContent& content) {
    std::string text = "Token content:";
    for (const auto& entry : content.certificates) {
        text += VtrCommon::FormatText("\nCertificate with handle: %08lX",
                                      static_cast<unsigned long>(entry.first));
    }
    for (const auto& entry : content.publicKeys) {
        text += VtrCommon::FormatText("\nPublic key with handle: %08lX",
                                      static_cast<unsigned long>(entry.first));
    }
    for (const auto& entry : content.privateKeys) {
        text += VtrCommon::FormatText("\nPrivate key with handle: %08lX",
                                      static_cast<unsigned long>(entry.first));
    }
    ReportInformation(text);
}

// Certificates and bare public keys alike: no issuer filter applies on the card.
KeyIdentifierSet CardKeyIdentifiers(const TokenContent& content) {
    KeyIdentifierSet identifiers;
    for (const auto& [handle, object] : content.certificates) {
        if (object.certificate) identifiers.insert(GetKeyIdentifier(object.certificate.get()));
    }
    for (const auto& [handle, object] : content.publicKeys) {
        if (!object.publicKey) continue;
        std::string identifier = GetPublicKeyIdentifier(object.publicKey.get());
        if (!identifier.empty()) identifiers.insert(std::move(identifier));
    }
    return identifiers;
}

}  // namespace

std::string Pkcs11ModulePath() {
    return Settings::Pkcs11Module();
}

bool OpenCard(RenewalRun& run, UserInterface& ui, const std::string& modulePath,
              OpenedCard& opened) {
    ReportInformation(VtrCommon::FormatText("PKCS#11 module path: %s", modulePath.c_str()));
    std::unique_ptr<PKCS11V220> module = CreatePKCS11(DynamicLibrary::Load(modulePath));
    if (!module) {
        ui.ShowMessage(kLibraryError, MessageIcon::Error);
        return false;
    }
    PKCS11Base& card = *module;
    run.pkcs11Module = MakeRunOwned<PKCS11Base>(std::move(module));
    if (!card.IsLoaded()) {
        ui.ShowMessage(kLibraryError, MessageIcon::Error);
        return false;
    }
    if (!card.IsInitialized()) {
        ui.ShowMessage(kInitializeError, MessageIcon::Error);
        return false;
    }

    const std::vector<CK_SLOT_ID> slots = card.GetSlotList(true);
    ReportInformation(
        VtrCommon::FormatText("Slot with token count: %d", static_cast<int>(slots.size())));
    if (slots.empty()) {
        ui.ShowMessage(VtrCommon::LoadString(kStringNoToken), MessageIcon::Error);
        return false;
    }
    if (!SelectTokenSlot(card, slots, ui)) return false;

    const std::unique_ptr<TokenInfo> token = card.GetTokenInfo();
    if (!token) {
        ui.ShowMessage(kTokenInfoError, MessageIcon::Error);
        return false;
    }
    ReportInformation(
        VtrCommon::FormatText("Token serial number: %s", token->serialNumber.c_str()));

    auto session = std::make_unique<CardSession>(card);
    CardSession& sessionHolder = *session;
    run.session = MakeRunResource(std::move(session));
    if (!sessionHolder.Open()) {
        ui.ShowMessage(kOpenSessionError, MessageIcon::Error);
        return false;
    }

    ReportInformation(
        VtrCommon::FormatText("Token requires login: %s", YesNo(token->loginRequired)));
    if (token->loginRequired && !LogIn(card, run, *token, ui)) return false;

    std::unique_ptr<TokenContent> content = card.ReadTokenContent();
    if (!content) content = std::make_unique<TokenContent>();
    ReportTokenContent(*content);
    run.keyIdentifiers = CardKeyIdentifiers(*content);
    const TokenContent& held = *content;
    run.tokenContent = MakeRunOwned<TokenContent>(std::move(content));
    run.source = RenewalSource::ForCard(card, held);
    run.source->tokenLabel = token->label;
    opened.tokenLabel = token->label;
    return true;
}

void CloseCard(RenewalRun& run) {
    run.login.reset();
    run.session.reset();
    run.pkcs11Module.reset();
}
