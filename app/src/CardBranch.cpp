#include "app/CardBranch.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "CardHolders.h"
#include "CardJournal.h"
#include "app/CardModules.h"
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
constexpr unsigned kStringEmptyPin = 681;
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

// A slot with a token, and what the token says about itself (null when that could not be
// read: such a token is kept, and choosing it ends with the token information error).
struct Reader {
    CK_SLOT_ID slot = 0;
    std::unique_ptr<TokenInfo> token;
};

// A token that can be renewed: initialised, and not write-protected (such as the system's
// trust anchors that p11-kit offers).
bool IsRenewable(const Reader& reader) {
    if (!reader.token) return true;
    return (reader.token->flags & CKF_TOKEN_INITIALIZED) != 0 && !reader.token->writeProtected;
}

// The slot the person chose among those with a renewable token, and its token information
// in `token`. With one there is nothing to ask. With several, the list holds "token label —
// slot description" for the slots whose description could be read; the chosen position
// selects the slot listed there, so two readers with the same description are still told
// apart.
bool SelectTokenSlot(PKCS11Base& card, const std::vector<CK_SLOT_ID>& slots, UserInterface& ui,
                     std::unique_ptr<TokenInfo>& token) {
    std::vector<Reader> renewable;
    for (const CK_SLOT_ID slot : slots) {
        card.SelectSlot(slot);
        Reader reader{slot, card.GetTokenInfo()};
        if (IsRenewable(reader)) renewable.push_back(std::move(reader));
    }
    if (renewable.empty()) {
        ui.ShowMessage(VtrCommon::LoadString(kStringNoToken), MessageIcon::Error);
        return false;
    }
    std::vector<TokenIdentity> identities;
    for (const Reader& reader : renewable) {
        TokenIdentity identity;
        identity.slotId = reader.slot;
        if (reader.token) {
            identity.label = reader.token->label;
            identity.manufacturer = reader.token->manufacturer;
            identity.model = reader.token->model;
            identity.serial = reader.token->serialNumber;
        }
        identities.push_back(std::move(identity));
    }
    const TokenPreselection named = ui.PreselectToken(identities);
    if (named.kind == TokenPreselection::Kind::Stop) return false;
    if (named.kind == TokenPreselection::Kind::Chosen && named.position < renewable.size()) {
        card.SelectSlot(renewable[named.position].slot);
        token = std::move(renewable[named.position].token);
        return true;
    }
    if (renewable.size() == 1) {
        card.SelectSlot(renewable.front().slot);
        token = std::move(renewable.front().token);
        return true;
    }
    std::vector<std::string> descriptions;
    std::vector<Reader*> listed;
    for (Reader& reader : renewable) {
        card.SelectSlot(reader.slot);
        const std::unique_ptr<SlotInfo> info = card.GetSlotInfo();
        if (!info) {
            ui.ShowMessage(kSlotInfoError, MessageIcon::Warning);
            continue;
        }
        const std::string label = reader.token ? reader.token->label : std::string();
        descriptions.push_back(label.empty() ? info->description
                                             : label + " — " + info->description);
        listed.push_back(&reader);
    }
    const std::optional<size_t> chosen = ui.ChooseSlot(descriptions);
    if (!chosen) return false;
    // Nothing listed to choose from leaves slot 0 without token information.
    if (*chosen < listed.size()) {
        card.SelectSlot(listed[*chosen]->slot);
        token = std::move(listed[*chosen]->token);
    } else {
        card.SelectSlot(0);
    }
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
        // A card counts a zero-length PIN against its retry counter like a wrong one.
        if (pin->empty()) {
            ReportEvent(EVENTLOG_ERROR_TYPE, "An empty PIN was not sent to the token");
            ui.ShowMessage(VtrCommon::LoadString(kStringEmptyPin), MessageIcon::Error);
            return false;
        }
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

// The token the person chose among the renewable tokens of several modules, as their
// probes reported them; with one there is nothing to ask.
bool ChooseProbedToken(const std::vector<ModuleProbeResult>& modules, UserInterface& ui,
                       const ModuleProbeResult*& chosen, std::optional<CK_SLOT_ID>& slot) {
    std::vector<std::pair<const ModuleProbeResult*, const ProbedToken*>> renewable;
    for (const ModuleProbeResult& module : modules) {
        for (const ProbedToken& token : module.tokens) {
            if (IsRenewableToken(token)) renewable.emplace_back(&module, &token);
        }
    }
    if (renewable.empty()) {
        ui.ShowMessage(VtrCommon::LoadString(kStringNoToken), MessageIcon::Error);
        return false;
    }
    size_t index = 0;
    if (renewable.size() > 1) {
        std::vector<std::string> descriptions;
        for (const auto& [module, token] : renewable) {
            descriptions.push_back(token->label.empty()
                                       ? token->slotDescription
                                       : token->label + " — " + token->slotDescription);
        }
        const std::optional<size_t> picked = ui.ChooseSlot(descriptions);
        if (!picked || *picked >= renewable.size()) return false;
        index = *picked;
    }
    chosen = renewable[index].first;
    slot = renewable[index].second->slot;
    return true;
}

// Loads one module (its path was announced when it was tried); a failure is added to
// `failures` with the path and the loader's reason.
std::unique_ptr<DynamicLibrary> LoadModule(const std::string& path, std::string& failures) {
    DynamicLibraryError error;
    std::unique_ptr<DynamicLibrary> library = DynamicLibrary::Load(path, &error);
    if (!library) {
        if (!failures.empty()) failures += "; ";
        failures += "cannot load " + path + " (" +
                    (error.text.empty() ? std::string("unknown reason") : error.text) + ")";
    }
    return library;
}

}  // namespace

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

std::string Pkcs11ModulePath() {
    return Settings::Pkcs11Module();
}

bool OpenCard(RenewalRun& run, UserInterface& ui, const std::string& modulePath, OpenedCard& opened,
              const std::string& fallbackModulePath) {
    // Every module is tried in a process of its own first; only the one whose token is used
    // is loaded here.
    const CardModules modules = FindCardModules(modulePath, fallbackModulePath);
    std::string leftOut;
    for (const ModuleProbeResult& module : modules.leftOut) {
        if (!leftOut.empty()) leftOut += "\n";
        leftOut += LeftOutText(module);
    }
    if (modules.answered.empty() && !leftOut.empty()) {
        const std::string text = std::string(kLibraryError) + ": " + leftOut;
        ReportEvent(EVENTLOG_ERROR_TYPE, text);
        ui.ShowMessage(text, MessageIcon::Error);
        return false;
    }
    if (!leftOut.empty()) ui.ShowMessage(leftOut, MessageIcon::Warning);
    const ModuleProbeResult* chosen = nullptr;
    std::optional<CK_SLOT_ID> chosenSlot;
    if (modules.answered.size() > 1) {
        if (!ChooseProbedToken(modules.answered, ui, chosen, chosenSlot)) return false;
    } else if (!modules.answered.empty()) {
        chosen = &modules.answered.front();
    }
    std::string loadFailures = modules.loadFailures;
    std::unique_ptr<DynamicLibrary> library;
    if (chosen != nullptr) {
        loadFailures.clear();
        library = LoadModule(chosen->path, loadFailures);
    }
    std::unique_ptr<PKCS11V220> module = CreatePKCS11(std::move(library));
    if (!module) {
        ui.ShowMessage(kLibraryError, MessageIcon::Error);
        return false;
    }
    PKCS11Base& card = *module;
    run.pkcs11Module = MakeRunOwned<PKCS11Base>(std::move(module));
    if (!card.IsLoaded()) {
        if (loadFailures.empty()) {
            ui.ShowMessage(kLibraryError, MessageIcon::Error);
        } else {
            // Which file was tried and why the loader refused it, for the person and the log.
            const std::string text = std::string(kLibraryError) + ": " + loadFailures;
            ReportEvent(EVENTLOG_ERROR_TYPE, text);
            ui.ShowMessage(text, MessageIcon::Error);
        }
        return false;
    }
    if (!card.IsInitialized()) {
        ui.ShowMessage(kInitializeError, MessageIcon::Error);
        return false;
    }

    std::vector<CK_SLOT_ID> slots = card.GetSlotList(true);
    if (chosenSlot) {
        // The token was chosen among every module's: only its slot is looked at.
        const bool present = std::find(slots.begin(), slots.end(), *chosenSlot) != slots.end();
        slots.clear();
        if (present) slots.push_back(*chosenSlot);
    }
    ReportInformation(
        VtrCommon::FormatText("Slot with token count: %d", static_cast<int>(slots.size())));
    if (slots.empty()) {
        ui.ShowMessage(VtrCommon::LoadString(kStringNoToken), MessageIcon::Error);
        return false;
    }
    std::unique_ptr<TokenInfo> token;
    if (!SelectTokenSlot(card, slots, ui, token)) return false;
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

    // What an interrupted run left half done on this token is settled before it is read.
    RecoverCardJournal(card, token->serialNumber, token->label);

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
