#include "TokenStore.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "CardJournal.h"
#include "StoreRenewalLock.h"
#include "app/CardCleanup.h"
#include "app/CardModules.h"
#include "app/CardOperation.h"
#include "app/KeyIdentifier.h"
#include "app/RunPlan.h"
#include "app/TokenName.h"
#include "certs/Fingerprint.h"
#include "common/Format.h"
#include "common/Settings.h"
#include "common/StringTable.h"
#include "pkcs11/PKCS11V220.h"
#include "pkcs11/ProbedTokenContent.h"
#include "pkcs11/ReturnValueName.h"
#include "pkcs11/TokenContent.h"
#include "pkcs11/TokenSession.h"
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

// The renewable token among every module's that `name` (a label or a PKCS#11 URI) names;
// nothing, with the usage error in `error`, when it names none or several.
std::optional<ProbedChoice> NamedProbedToken(const std::vector<ModuleProbeResult>& modules,
                                             const std::string& name, std::string& error) {
    const std::vector<ProbedChoice> renewable = RenewableProbedTokens(modules);
    const std::optional<size_t> position = FindNamedToken(name, IdentitiesOf(renewable), error);
    if (!position) return std::nullopt;
    return renewable[*position];
}

// The slot the person chose among those with a renewable token, and its token information
// in `token`. With one there is nothing to ask; `chosenAlready` says the one slot was
// chosen among several modules' tokens, by name or position, and is not asked about again. With
// several, the list holds "token label — slot description" for the slots whose description could be
// read; the chosen position selects the slot listed there, so two readers with the same description
// are still told apart.
bool SelectTokenSlot(PKCS11Base& card, const std::vector<CK_SLOT_ID>& slots, UserInterface& ui,
                     bool chosenAlready, std::unique_ptr<TokenInfo>& token, CK_SLOT_ID& selected) {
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
        selected = renewable.front().slot;
        card.SelectSlot(selected);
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
        selected = renewable[named.position].slot;
        card.SelectSlot(selected);
        token = std::move(renewable[named.position].token);
        return true;
    }
    if (renewable.size() == 1) {
        selected = renewable.front().slot;
        card.SelectSlot(selected);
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
        selected = listed[*chosen]->slot;
        card.SelectSlot(selected);
        token = std::move(listed[*chosen]->token);
    } else {
        selected = 0;
        card.SelectSlot(0);
    }
    return true;
}

bool LogIn(TokenSession& session, const TokenIdentity& identity, const TokenInfo& token,
           UserInterface& ui) {
    ReportInformation(VtrCommon::FormatText("Token has protected authentication path: %s",
                                            YesNo(token.protectedAuthenticationPath)));
    if (token.protectedAuthenticationPath) {
        session.LogIn(std::nullopt);  // the reader's PIN pad asks
    } else {
        const std::optional<SecretString> pin =
            ui.AskTokenPin(identity, token.minPinLength, token.maxPinLength);
        if (!pin) return false;
        // A card counts a zero-length PIN against its retry counter like a wrong one.
        if (pin->empty()) {
            ReportEvent(EVENTLOG_ERROR_TYPE, "An empty PIN was not sent to the token");
            ui.ShowMessage(VtrCommon::LoadString(kStringEmptyPin), MessageIcon::Error);
            return false;
        }
        session.LogIn(pin->view());
    }
    if (session.IsLoggedIn()) return true;
    if (session.LastResult() == CKR_PIN_INCORRECT) {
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

// A certificate's CKA_CERTIFICATE_CATEGORY; nothing where the module has none (modules
// older than the attribute refuse it).
using CategoryOf = std::function<std::optional<CK_ULONG>(CK_OBJECT_HANDLE)>;

CategoryOf CategoryOnCard(PKCS11Base& card) {
    return [&card](CK_OBJECT_HANDLE handle) -> std::optional<CK_ULONG> {
        const std::optional<std::vector<ByteString>> category =
            card.GetAttributeValues(handle, {CKA_CERTIFICATE_CATEGORY});
        if (!category || category->size() != 1 || category->front().size() != sizeof(CK_ULONG)) {
            return std::nullopt;
        }
        CK_ULONG value = 0;
        std::memcpy(&value, category->front().data(), sizeof value);
        return value;
    };
}

// Whether the certificate is a certification authority's: CA:TRUE in its basic constraints,
// or filed as an authority (CKA_CERTIFICATE_CATEGORY 2) by whoever wrote it to the token.
bool IsAuthorityCertificate(const CategoryOf& categoryOf, CK_OBJECT_HANDLE handle,
                            const CertificateObject& object) {
    if (object.certificate && X509_check_ca(object.certificate.get()) != 0) return true;
    return categoryOf(handle) == kCertificateCategoryAuthority;
}

// Cards are issued with their CA's certificate beside the user's: it is no candidate (no
// row, not counted by the check, its key not looked up) but stays an issuer at hand for
// the renewal rule. A CA certificate with a key of its own on the token is the holder's.
// The renewal and the look both decide it here.
void SetAsideAuthorityCertificates(const CategoryOf& categoryOf, TokenContent& content,
                                   StoreReading& reading) {
    for (auto entry = content.certificates.begin(); entry != content.certificates.end();) {
        CertificateObject& object = entry->second;
        if (!object.certificate || HasKeyOfItsOwn(content, object) ||
            !IsAuthorityCertificate(categoryOf, entry->first, object)) {
            ++entry;
            continue;
        }
        reading.issuerCertificates.Insert(std::move(object.certificate));
        entry = content.certificates.erase(entry);
    }
}

// Keeps what was read of the token in `reading`: the renewal (over `card`, in its open
// session) and the look (read in the module's own process, `card` none) keep a token the
// same way.
void KeepToken(PKCS11Base* card, std::unique_ptr<TokenContent> content,
               const CategoryOf& categoryOf, const std::string& label, StoreReading& reading) {
    if (!content) content = std::make_unique<TokenContent>();
    ReportTokenContent(*content);
    SetAsideAuthorityCertificates(categoryOf, *content, reading);
    reading.name = label;
    reading.keyIdentifiers = CardKeyIdentifiers(*content);
    const TokenContent& held = *content;
    reading.tokenContent = MakeRunOwned<TokenContent>(std::move(content));
    reading.source =
        card != nullptr ? RenewalSource::ForCard(*card, held) : RenewalSource::ForCard(held);
    reading.source->tokenLabel = label;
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

TokenStore::EveryTokenList TokenStore::FindEveryToken(const WorkflowServices& services,
                                                      UserInterface& ui) {
    EveryTokenList list;
    list.modules = std::make_shared<const CardModules>(FindCardModules(
        services.pkcs11ModulePath(),
        services.pkcs11FallbackModulePath ? services.pkcs11FallbackModulePath() : std::string()));
    const std::vector<ProbedChoice> renewable = RenewableProbedTokens(list.modules->answered);
    if (renewable.empty()) return list;
    const TokenPreselection named = ui.PreselectToken(IdentitiesOf(renewable));
    if (named.kind == TokenPreselection::Kind::Stop) {
        list.stopped = true;
        return list;
    }
    for (size_t position = 0; position < renewable.size(); ++position) {
        if (named.kind == TokenPreselection::Kind::Chosen && named.position != position) continue;
        const ProbedToken& token = *renewable[position].token;
        list.tokens.push_back({TokenUri(IdentityOf(token)), token.label});
    }
    return list;
}

bool TokenStore::ListEvery(const PlannedStore& planned, UserInterface& ui,
                           const WorkflowServices& services, std::vector<PlannedStore>& stores) {
    const EveryTokenList every = FindEveryToken(services, ui);
    if (every.stopped) return false;
    if (every.tokens.empty()) {
        stores.push_back(planned);
        return true;
    }
    for (const EveryToken& token : every.tokens) {
        PlannedStore one = planned;
        if (!token.label.empty()) {
            one.label = token.label;
            one.where.name = token.label;
        }
        one.settle = [name = token.name, modules = every.modules](StoreSettings& settings) {
            settings.tokenName = name;
            settings.cardModules = modules;
        };
        stores.push_back(std::move(one));
    }
    return true;
}

bool TokenStore::Open(UserInterface& ui, StoreReading& run) {
    const WorkflowServices& services = *settings_.services;
    const std::string modulePath = services.pkcs11ModulePath();
    const std::string fallbackModulePath =
        services.pkcs11FallbackModulePath ? services.pkcs11FallbackModulePath() : std::string();
    // Every module is tried in a process of its own first; only the one whose token is used
    // is loaded here.
    const CardModules modules = settings_.cardModules
                                    ? *settings_.cardModules
                                    : FindCardModules(modulePath, fallbackModulePath);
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
    if (!settings_.tokenName.empty()) {
        // The token of this store was named before (one of every token of a run): it is
        // taken without a question.
        std::string error;
        const std::optional<ProbedChoice> named =
            NamedProbedToken(modules.answered, settings_.tokenName, error);
        if (!named) {
            ui.ShowMessage(error, MessageIcon::Error);
            return false;
        }
        chosen = named->module;
        chosenSlot = named->token->slot;
    } else if (modules.answered.size() > 1) {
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
    CK_SLOT_ID slot = 0;
    if (!SelectTokenSlot(card, slots, ui, chosenSlot.has_value(), token, slot)) return false;
    if (!token) {
        ui.ShowMessage(kTokenInfoError, MessageIcon::Error);
        return false;
    }
    ReportInformation(
        VtrCommon::FormatText("Token serial number: %s", token->serialNumber.c_str()));

    // Open for the rest of the run, logged in where the token asks for it; the guard logs
    // out and closes when the run lets it go.
    auto session = std::make_unique<TokenSession>(card);
    TokenSession& held = *session;
    run.session = MakeRunResource(std::move(session));
    if (held.Open(true) != CKR_OK) {
        ui.ShowMessage(kOpenSessionError, MessageIcon::Error);
        return false;
    }

    ReportInformation(
        VtrCommon::FormatText("Token requires login: %s", YesNo(token->loginRequired)));
    if (token->loginRequired && !LogIn(held, IdentityOf(slot, token.get()), *token, ui)) {
        return false;
    }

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
    KeepToken(&card, card.ReadTokenContent(), CategoryOnCard(card), token->label, run);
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
    // Each module is tried in a process of its own, which also reads the tokens' public
    // objects there: one that crashes, hangs or fails leaves its tokens "not checked", the
    // others are still read, and no module code runs in this process.
    const CardModules modules =
        FindCardModules(where.location, settings_.cardFallbackModule, /*readTokens=*/true);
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
    // must fit, and only it is kept.
    std::optional<ProbedChoice> named;
    if (!settings_.tokenName.empty()) {
        std::string error;
        named = NamedProbedToken(modules.answered, settings_.tokenName, error);
        if (!named) {
            notRead.push_back({where, {FailureKind::Other, {}, error}, true});
            return;
        }
    }
    for (const ProbedChoice& choice : RenewableProbedTokens(modules.answered)) {
        if (named && named->token != choice.token) continue;
        const ProbedToken& token = *choice.token;
        CheckStore used = where;
        used.location = choice.module->path;
        used.name = token.label;
        if (!token.session || *token.session != CKR_OK) {
            notRead.push_back({used,
                               {FailureKind::LookSessionNotOpened,
                                ReturnValueName(token.session.value_or(CKR_GENERAL_ERROR)),
                                {}}});
            continue;
        }
        ProbedTokenContent probed = TokenContentOf(token);
        const std::map<CK_OBJECT_HANDLE, CK_ULONG>& categories = probed.certificateCategories;
        const CategoryOf categoryOf = [&categories](CK_OBJECT_HANDLE handle) {
            const auto found = categories.find(handle);
            return found != categories.end() ? std::optional<CK_ULONG>(found->second)
                                             : std::nullopt;
        };
        auto reading = std::make_unique<StoreReading>();
        reading->location = choice.module->path;
        KeepToken(nullptr, std::move(probed.content), categoryOf, token.label, *reading);
        readings.push_back(std::move(reading));
    }
}
