#include "TokenStore.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "CardHolders.h"
#include "CardJournal.h"
#include "StoreRenewalLock.h"
#include "app/CardCleanup.h"
#include "app/CardModules.h"
#include "app/CardOperation.h"
#include "app/KeyIdentifier.h"
#include "app/TokenName.h"
#include "certs/Fingerprint.h"
#include "common/Format.h"
#include "common/Settings.h"
#include "common/StringTable.h"
#include "pkcs11/PKCS11V220.h"
#include "pkcs11/TokenContent.h"
#include "platform/DynamicLibrary.h"
#include "platform/EventLog.h"

namespace {

constexpr unsigned kStringNoToken = 114;
constexpr unsigned kStringEmptyPin = 681;
constexpr unsigned kStringWrongPin = 115;
constexpr unsigned kStringRenewCertificates = 297;

// CKA_CERTIFICATE_CATEGORY's value for a certification authority's certificate.
constexpr CK_ULONG kCertificateCategoryAuthority = 2;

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
// trust anchors that p11-kit offers). A token whose information could not be read is kept:
// a renewal that chooses it says so, a look lists it as not checked.
bool IsRenewable(const TokenInfo* token) {
    if (token == nullptr) return true;
    return (token->flags & CKF_TOKEN_INITIALIZED) != 0 && !token->writeProtected;
}

// How scripts name the token (see TokenName).
TokenIdentity IdentityOf(CK_SLOT_ID slot, const TokenInfo* token) {
    TokenIdentity identity;
    identity.slotId = slot;
    if (token != nullptr) {
        identity.label = token->label;
        identity.manufacturer = token->manufacturer;
        identity.model = token->model;
        identity.serial = token->serialNumber;
    }
    return identity;
}

TokenIdentity IdentityOf(const ProbedToken& token) {
    TokenIdentity identity;
    identity.slotId = token.slot;
    identity.label = token.label;
    identity.manufacturer = token.manufacturer;
    identity.model = token.model;
    identity.serial = token.serial;
    return identity;
}

// A renewable token as a module's probe reported it.
struct ProbedChoice {
    const ModuleProbeResult* module = nullptr;
    const ProbedToken* token = nullptr;
};

// The renewable tokens of every module that answered, in module and slot order.
std::vector<ProbedChoice> RenewableProbedTokens(const std::vector<ModuleProbeResult>& modules) {
    std::vector<ProbedChoice> renewable;
    for (const ModuleProbeResult& module : modules) {
        for (const ProbedToken& token : module.tokens) {
            if (IsRenewableToken(token)) renewable.push_back({&module, &token});
        }
    }
    return renewable;
}

std::vector<TokenIdentity> IdentitiesOf(const std::vector<ProbedChoice>& tokens) {
    std::vector<TokenIdentity> identities;
    for (const ProbedChoice& choice : tokens) identities.push_back(IdentityOf(*choice.token));
    return identities;
}

// The slot the person chose among those with a renewable token, and its token information
// in `token`. With one there is nothing to ask; `chosenAlready` says the one slot was
// chosen among several modules' tokens, by name or position, and is not asked about again. With
// several, the list holds "token label — slot description" for the slots whose description could be
// read; the chosen position selects the slot listed there, so two readers with the same description
// are still told apart.
bool SelectTokenSlot(PKCS11Base& card, const std::vector<CK_SLOT_ID>& slots, UserInterface& ui,
                     bool chosenAlready, std::unique_ptr<TokenInfo>& token) {
    std::vector<Reader> renewable;
    for (const CK_SLOT_ID slot : slots) {
        card.SelectSlot(slot);
        Reader reader{slot, card.GetTokenInfo()};
        if (IsRenewable(reader.token.get())) renewable.push_back(std::move(reader));
    }
    if (renewable.empty()) {
        ui.ShowMessage(VtrCommon::LoadString(kStringNoToken), MessageIcon::Error);
        return false;
    }
    if (chosenAlready && renewable.size() == 1) {
        card.SelectSlot(renewable.front().slot);
        token = std::move(renewable.front().token);
        return true;
    }
    std::vector<TokenIdentity> identities;
    for (const Reader& reader : renewable) {
        identities.push_back(IdentityOf(reader.slot, reader.token.get()));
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

bool LogIn(PKCS11Base& card, StoreReading& run, const TokenInfo& token, UserInterface& ui) {
    ReportInformation(VtrCommon::FormatText("Token has protected authentication path: %s",
                                            YesNo(token.protectedAuthenticationPath)));
    auto login = std::make_unique<CardLogin>(card);
    CardLogin& holder = *login;
    run.login = MakeRunResource(std::move(login));
    if (token.protectedAuthenticationPath) {
        holder.LogIn(std::nullopt);  // the reader's PIN pad asks
    } else {
        const std::optional<SecretString> pin =
            ui.AskTokenPin(token.label, token.minPinLength, token.maxPinLength);
        if (!pin) return false;
        // A card counts a zero-length PIN against its retry counter like a wrong one.
        if (pin->empty()) {
            ReportEvent(EVENTLOG_ERROR_TYPE, "An empty PIN was not sent to the token");
            ui.ShowMessage(VtrCommon::LoadString(kStringEmptyPin), MessageIcon::Error);
            return false;
        }
        holder.LogIn(pin->view());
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
// probes reported them: the one named beforehand (--token, --slot), else the only one, else
// the one chosen from the list of "token label — slot description".
bool ChooseProbedToken(const std::vector<ModuleProbeResult>& modules, UserInterface& ui,
                       const ModuleProbeResult*& chosen, std::optional<CK_SLOT_ID>& slot) {
    const std::vector<ProbedChoice> renewable = RenewableProbedTokens(modules);
    if (renewable.empty()) {
        ui.ShowMessage(VtrCommon::LoadString(kStringNoToken), MessageIcon::Error);
        return false;
    }
    size_t index = 0;
    const TokenPreselection named = ui.PreselectToken(IdentitiesOf(renewable));
    if (named.kind == TokenPreselection::Kind::Stop) return false;
    if (named.kind == TokenPreselection::Kind::Chosen && named.position < renewable.size()) {
        index = named.position;
    } else if (renewable.size() > 1) {
        std::vector<std::string> descriptions;
        for (const ProbedChoice& choice : renewable) {
            const ProbedToken& token = *choice.token;
            descriptions.push_back(token.label.empty()
                                       ? token.slotDescription
                                       : token.label + " — " + token.slotDescription);
        }
        const std::optional<size_t> picked = ui.ChooseSlot(descriptions);
        if (!picked || *picked >= renewable.size()) return false;
        index = *picked;
    }
    chosen = renewable[index].module;
    slot = renewable[index].token->slot;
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

// The key identifiers of the token's certificates and bare public keys alike: no issuer
// filter applies on the card.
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

// Whether a key object on the token carries the certificate's CKA_ID. Without login only
// the public objects show, so a public key of the same ID counts as much as a private one.
bool HasKeyOfItsOwn(const TokenContent& content, const CertificateObject& object) {
    if (object.id.empty()) return false;
    const auto sameId = [&object](const auto& entry) { return entry.second.id == object.id; };
    return std::any_of(content.privateKeys.begin(), content.privateKeys.end(), sameId) ||
           std::any_of(content.publicKeys.begin(), content.publicKeys.end(), sameId);
}

// Whether the certificate is a certification authority's: CA:TRUE in its basic constraints,
// or filed as an authority (CKA_CERTIFICATE_CATEGORY 2) by whoever wrote it to the token.
bool IsAuthorityCertificate(PKCS11Base& card, CK_OBJECT_HANDLE handle,
                            const CertificateObject& object) {
    if (object.certificate && X509_check_ca(object.certificate.get()) != 0) return true;
    // Modules older than the attribute refuse the read: such a certificate is the user's.
    const std::optional<std::vector<ByteString>> category =
        card.GetAttributeValues(handle, {CKA_CERTIFICATE_CATEGORY});
    if (!category || category->size() != 1 || category->front().size() != sizeof(CK_ULONG)) {
        return false;
    }
    CK_ULONG value = 0;
    std::memcpy(&value, category->front().data(), sizeof value);
    return value == kCertificateCategoryAuthority;
}

// Cards are issued with their CA's certificate beside the user's: it is no candidate (no
// row, not counted by the check, its key not looked up) but stays an issuer at hand for
// the renewal rule. A CA certificate with a key of its own on the token is the holder's.
// The renewal and the look both decide it here.
void SetAsideAuthorityCertificates(PKCS11Base& card, TokenContent& content, StoreReading& reading) {
    for (auto entry = content.certificates.begin(); entry != content.certificates.end();) {
        CertificateObject& object = entry->second;
        if (!object.certificate || HasKeyOfItsOwn(content, object) ||
            !IsAuthorityCertificate(card, entry->first, object)) {
            ++entry;
            continue;
        }
        reading.issuerCertificates.Insert(std::move(object.certificate));
        entry = content.certificates.erase(entry);
    }
}

// Reads the objects of the token in the module's open session into `reading`: the renewal
// and the look read a token the same way.
void ReadToken(PKCS11Base& card, const std::string& label, StoreReading& reading) {
    std::unique_ptr<TokenContent> content = card.ReadTokenContent();
    if (!content) content = std::make_unique<TokenContent>();
    ReportTokenContent(*content);
    SetAsideAuthorityCertificates(card, *content, reading);
    reading.name = label;
    reading.keyIdentifiers = CardKeyIdentifiers(*content);
    const TokenContent& held = *content;
    reading.tokenContent = MakeRunOwned<TokenContent>(std::move(content));
    reading.source = RenewalSource::ForCard(card, held);
    reading.source->tokenLabel = label;
}

// A module that answered in its probe, loaded here; null (with a warning) when it does not
// load or initialise after all.
std::shared_ptr<PKCS11Base> LoadLookedAtModule(const std::string& path) {
    std::shared_ptr<PKCS11Base> module = CreatePKCS11(DynamicLibrary::Load(path));
    if (module && module->IsLoaded() && module->IsInitialized()) return module;
    ReportEvent(EVENTLOG_WARNING_TYPE,
                VtrCommon::FormatText("Certificate check: cannot load the PKCS#11 module %s",
                                      path.c_str()));
    return nullptr;
}

// Whether only the old certificate was to go because its renewal was on the card already,
// under the same ID (left there by an interrupted run).
bool RenewalWasOnCard(const ProposalModel& model, const CardOperation& operation) {
    X509* shown = model.ShownCertificate(operation.row);
    const TokenContent* content = model.Source().tokenContent;
    if (operation.newCertificate != nullptr || operation.oldHandle == CK_INVALID_HANDLE ||
        shown == nullptr || content == nullptr) {
        return false;
    }
    const std::string fingerprint = GetCertificateFingerprint(shown);
    return std::any_of(
        content->certificates.begin(), content->certificates.end(), [&](const auto& entry) {
            return entry.second.id == operation.id && entry.second.GetFingerprint() == fingerprint;
        });
}

// One change per card operation, as the worker left it.
void RecordCardChanges(const ProposalModel& model, const std::vector<CardOperation>& operations,
                       RenewalOutcome& outcome) {
    for (const CardOperation& operation : operations) {
        AppliedChange change;
        change.row = operation.row;
        if (operation.oldHandle != CK_INVALID_HANDLE && model.Source().tokenContent != nullptr) {
            const CertificateObject* object =
                model.Source().tokenContent->GetCertificateObject(operation.oldHandle);
            if (object != nullptr && object->certificate) {
                change.oldFingerprint = GetCertificateFingerprint(object->certificate.get());
            }
        }
        change.place = ChangePlace::Token;
        change.where = model.Source().tokenLabel;
        // Done when every step it has took effect on the token.
        change.succeeded = (operation.newCertificate == nullptr || operation.installed) &&
                           (operation.oldHandle == CK_INVALID_HANDLE || operation.oldRemoved);
        if (!change.succeeded) {
            change.what = operation.failed ? operation.failedStep : "card";
            change.reason = operation.failed
                                ? operation.reason
                                : FailureReason{FailureKind::CardNotCarriedOut, {}, {}};
        }
        change.alreadyThere = change.succeeded && RenewalWasOnCard(model, operation);
        outcome.changes.push_back(std::move(change));
    }
}

}  // namespace

std::string TokenStore::RunText() {
    return "smart card";
}

std::string TokenStore::DocumentLocation(const RenewalSource* seen, const std::string&) {
    return seen != nullptr ? seen->tokenLabel : std::string();
}

bool TokenStore::Open(UserInterface& ui, StoreReading& run) {
    const WorkflowServices& services = *settings_.services;
    const std::string modulePath = services.pkcs11ModulePath();
    const std::string fallbackModulePath =
        services.pkcs11FallbackModulePath ? services.pkcs11FallbackModulePath() : std::string();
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
    run.pkcs11Module = std::move(module);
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
    if (!SelectTokenSlot(card, slots, ui, chosenSlot.has_value(), token)) return false;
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

    // One renewal of the token at a time: it is read below under the lock.
    if (!LockStoreForRenewal(std::string("token\n") + token->serialNumber + "\n" + token->label,
                             token->label, ui, run)) {
        return false;
    }
    // What an interrupted run left half done on this token is settled before it is read;
    // a dry run only tells it. A journal that is not the user's own is told and left.
    for (const CardJournalNotice& notice :
         RecoverCardJournal(card, token->serialNumber, token->label, ui.MayChangeStores())) {
        ui.ShowMessage(CardJournalNoticeText(notice), MessageIcon::Warning);
    }

    run.location = chosen != nullptr ? chosen->path : modulePath;
    ReadToken(card, token->label, run);
    return true;
}

ApplyStatus TokenStore::Apply(const ProposalModel& model, UserInterface& ui,
                              RenewalOutcome& outcome) {
    outcome = RenewalOutcome{};
    const RenewalSource& source = model.Source();
    std::vector<CardOperation> operations = BuildCardOperations(model);
    if (operations.empty()) return ApplyStatus::Applied;
    const std::vector<std::string> tasks = BuildCardTaskTexts(operations);

    // The worker gets the module, the operations and the flag; RunTasks returns only after
    // the worker has finished, so they are read below without further synchronisation.
    PKCS11Base& pkcs11 = *source.pkcs11;
    bool& reinsertTokenAdvised = outcome.reinsertTokenAdvised;
    bool ran = false;
    ui.RunTasks(VtrCommon::LoadString(kStringRenewCertificates), tasks,
                [&pkcs11, &operations, &reinsertTokenAdvised, &ran](ProgressSink& progress) {
                    ran = true;
                    RunCardOperations(pkcs11, operations, reinsertTokenAdvised, progress);
                });
    if (ran) RecordCardChanges(model, operations, outcome);

    for (const CardOperation& operation : operations) {
        if (operation.oldHandle == CK_INVALID_HANDLE || operation.newCertificate == nullptr) {
            continue;
        }
        const CertificateObject* object =
            source.tokenContent->GetCertificateObject(operation.oldHandle);
        if (object == nullptr || !object->certificate) continue;
        outcome.processedCertificates.insert(object->certificate.get());
        // Only a certificate that took the old one's place counts; a failed install or delete
        // left the old certificate on the card and its copies must stay.
        if (operation.installed && operation.oldRemoved) {
            outcome.renewedFingerprints[GetCertificateFingerprint(object->certificate.get())] =
                GetCertificateFingerprint(operation.newCertificate);
        }
    }
    return ApplyStatus::Applied;
}

void TokenStore::Finish(StoreReading& reading, const RenewalOutcome& outcome, UserInterface& ui) {
    // Logs out, closes the session and releases the module, in this order, before the
    // personal store's copies are tidied.
    const std::string tokenLabel = reading.source ? reading.source->tokenLabel : reading.name;
    reading.login.reset();
    reading.session.reset();
    reading.pkcs11Module.reset();
    RemoveCardCertificateCopies(outcome.renewedFingerprints, outcome.reinsertTokenAdvised,
                                tokenLabel, settings_.services->openPersonalStore, ui);
}

void TokenStore::Look(std::vector<std::unique_ptr<StoreReading>>& readings,
                      std::vector<StoreNotRead>& notRead) {
    const CheckStore& where = settings_.where;
    // Each module is tried in a process of its own first: one that crashes, hangs or fails
    // leaves its tokens "not checked" and the others are still read. Only modules that
    // offer a renewable token are loaded here.
    const CardModules modules = FindCardModules(where.location, settings_.cardFallbackModule);
    for (const ModuleProbeResult& left : modules.leftOut) {
        CheckStore named = where;
        named.name = std::filesystem::path(left.path).filename().string();
        named.location = left.path;
        notRead.push_back({named, {FailureKind::LookModuleLeftOut, left.path, left.failure}});
    }
    if (modules.answered.empty() && modules.leftOut.empty()) {
        ReportEvent(EVENTLOG_WARNING_TYPE,
                    "Certificate check: cannot load the PKCS#11 module: " + modules.loadFailures);
        notRead.push_back({where, {FailureKind::LookModuleNotLoaded, {}, {}}});
        return;
    }
    // A named token is chosen among every module's as a renewal chooses it: exactly one
    // must fit, and only its module and slot are read.
    std::optional<ProbedChoice> named;
    if (!settings_.tokenName.empty()) {
        const std::vector<ProbedChoice> renewable = RenewableProbedTokens(modules.answered);
        std::string error;
        const std::optional<size_t> position =
            FindNamedToken(settings_.tokenName, IdentitiesOf(renewable), error);
        if (!position) {
            notRead.push_back({where, {FailureKind::Other, {}, error}, true});
            return;
        }
        named = renewable[*position];
    }
    for (const ModuleProbeResult& answered : modules.answered) {
        if (named && named->module != &answered) continue;
        if (std::none_of(answered.tokens.begin(), answered.tokens.end(), IsRenewableToken)) {
            continue;
        }
        CheckStore used = where;
        used.location = answered.path;
        std::shared_ptr<PKCS11Base> module = LoadLookedAtModule(answered.path);
        if (!module) {
            notRead.push_back({used, {FailureKind::LookModuleNotLoaded, {}, {}}});
            continue;
        }
        for (const CK_SLOT_ID slot : module->GetSlotList(true)) {
            if (named && slot != named->token->slot) continue;
            module->SelectSlot(slot);
            const std::unique_ptr<TokenInfo> token = module->GetTokenInfo();
            if (!IsRenewable(token.get())) continue;
            if (!token) {
                notRead.push_back({used, {FailureKind::LookTokenInfoUnread, {}, {}}});
                continue;
            }
            // Certificates and public keys are public objects: no login, nothing written.
            if (!module->OpenSession(false)) {
                notRead.push_back({used, {FailureKind::Other, {}, kOpenSessionError}});
                continue;
            }
            auto reading = std::make_unique<StoreReading>();
            reading->location = answered.path;
            reading->pkcs11Module = module;
            ReadToken(*module, token->label, *reading);
            module->CloseSession();
            readings.push_back(std::move(reading));
        }
    }
}
