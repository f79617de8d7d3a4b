#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/PersonalStores.h"
#include "app/ProposalModel.h"
#include "app/RenewalOutcome.h"
#include "app/RenewalSource.h"
#include "app/UserInterface.h"
#include "certs/CertificateSet.h"
#include "certs/IssuerDownloads.h"
#include "certs/RenewalFilter.h"
#include "common/Cancellation.h"
#include "stores/PersonalStore.h"

// Sends the query body to the certificate repository; the new certificates, and the
// user's message in `errorText` when the exchange failed. A front end that lets the person
// cancel the wait requests it on `cancellation`: the lookup then gives up, and the run
// stops without a message. Only the certificates `filter` keeps are returned, decided as
// the answer is read.
using RepositoryLookup =
    std::function<OwnedCertificateSet(const std::string& queryBody, std::string& errorText,
                                      Cancellation& cancellation, RenewalFilter& filter)>;

// Reads the certificates of the ZIP archive at `path` that `filter` keeps; the message in
// `errorText` when the archive cannot be read.
using ArchiveLookup = std::function<OwnedCertificateSet(
    const std::string& path, std::string& errorText, RenewalFilter& filter)>;

// Carries out the ticked proposals and fills the outcome (see ApplyRenewal).
using ApplyStep = std::function<ApplyStatus(const ProposalModel& model, const RenewalSource& source,
                                            const NewCertificateMap& renewed, UserInterface& ui,
                                            RenewalOutcome& outcome)>;

// What the renewal workflow reaches outside itself. Front ends take the defaults; tests
// replace single members.
struct WorkflowServices {
    // The personal stores to choose from when that store is chosen; empty: the one that
    // openPersonalStore opens.
    PersonalStoreFinder findPersonalStores;
    PersonalStoreOpener openPersonalStore;          // the default store; tidying after a card
    PersonalStoreOpener readPersonalStore;          // it read-only; empty: openPersonalStore
    std::function<std::string()> pkcs11ModulePath;  // the card's module
    // Tried when the card's module cannot be loaded; empty or "": none.
    std::function<std::string()> pkcs11FallbackModulePath;
    RepositoryLookup queryRepository;
    ArchiveLookup readArchive;
    // Makes a run's downloader of the issuer certificates a renewal names (its "CA issuers"
    // address), used only where a certification path cannot be built from what is at hand;
    // empty: nothing is downloaded.
    std::function<std::unique_ptr<IssuerDownloads>()> issuerDownloads;
    ApplyStep apply;  // empty: the Apply of the store that was read (see CertificateStore)
};

// The real components: the user's NSS databases (FindUserPersonalStores, read-only while
// collecting; the configured or shared one for tidying), Pkcs11ModulePath() with p11-kit's
// proxy as the fallback, the HTTPS repository and the ZIP reader; the apply step is left
// empty (the store's own Apply); issuer certificates downloaded over libcurl.
WorkflowServices DefaultWorkflowServices();
