#pragma once

#include <memory>
#include <span>
#include <string>

#include "app/CertificateCheck.h"
#include "app/StoreChoice.h"

class CertificateStore;
struct RenewalSource;
struct StoreSettings;

// One registered store kind: everything the workflow, the records and the front ends need to
// know of a kind, so that none of them decides by the kind itself. Each kind's class gives
// its own words and places (see Register in CertificateStores.cpp).
struct StoreKind {
    CheckStoreKind kind;
    StoreChoice choice;
    // The kind's word in records, JSON documents and certrefresh-cli's --store.
    const char* keyword;
    // How the run-start event names the store.
    std::string (*runText)();
    // Where a run's document says the store is: `seen` is the source the renew step showed
    // (nullptr when the run stopped before it or showed several stores), `namedFile` the
    // file named before the run (absolute; empty when none was).
    std::string (*documentLocation)(const RenewalSource* seen, const std::string& namedFile);
    // The store of this kind with `settings`; never null.
    std::unique_ptr<CertificateStore> (*make)(StoreSettings settings);
};

// Every registered kind, in the order of the store choice.
std::span<const StoreKind> StoreKinds();

// The registered kind of a choice or of a check's store (the first kind for a value no
// kind registers).
const StoreKind& StoreKindFor(StoreChoice choice);
const StoreKind& StoreKindFor(CheckStoreKind kind);

// The kind whose keyword is `keyword`; nothing for a word no kind uses.
const StoreKind* StoreKindNamed(const std::string& keyword);
