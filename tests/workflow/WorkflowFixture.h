/*
 * Wires the renewal workflow to test doubles and keeps what they saw. A test fills `store`,
 * `renewed` and the answers in `ui`, calls Run, then checks the result against the recorded
 * events, messages and lookup requests. Services builds the set of callbacks the workflow calls,
 * and those read the fixture's members, so both sides work on the same state.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "InMemoryPersonalStore.h"
#include "ScriptedInterface.h"
#include "WorkflowCerts.h"
#include "app/RenewalWorkflow.h"
#include "token/EventCapture.h"

// A workflow run against scripted people, an in-memory personal store and lookups that
// answer with the certificates a test lists.
class WorkflowTest : public ::testing::Test {
  protected:
    WorkflowServices Services() {
        // The lambdas capture `this` and read the members when called, so a value changed after
        // this function returns still takes effect. The services must not outlive the fixture.
        WorkflowServices services;
        services.openPersonalStore = InMemoryPersonalStoreOpener(store);
        services.pkcs11ModulePath = [this] { return modulePath; };
        services.pkcs11FallbackModulePath = [this] { return fallbackModulePath; };
        services.queryRepository = [this](const std::string& body, std::string& errorText,
                                          Cancellation&, RenewalFilter&) {
            queryBodies.push_back(body);
            // Set on each lookup, also when empty. The certificates in `renewed` are returned
            // regardless, so a test can combine an error with a partial answer.
            errorText = lookupError;
            return Answer();
        };
        services.readArchive = [this](const std::string& path, std::string& errorText,
                                      RenewalFilter&) {
            archivePaths.push_back(path);
            errorText = lookupError;
            return Answer();
        };
        return services;
    }

    WorkflowResult Run(StoreKindId choice, bool archive = false) {
        return RunRenewalWorkflow(choice, archive, ui, Services());
    }

    // The lookups hand out copies: the run owns and frees what it gets.
    OwnedCertificateSet Answer() const {
        OwnedCertificateSet set;
        // Duplicating leaves `renewed` intact, so a second lookup in the same test gets the same
        // certificates.
        for (const X509Ptr& certificate : renewed) set.Insert(X509Ptr(X509_dup(certificate.get())));
        return set;
    }

    // Without a provider the entry is added with no key provider information at all, which differs
    // from passing an empty provider name. The certificate is stored as DER, so the caller keeps
    // its own object.
    void AddToStore(X509* certificate, std::optional<std::string> provider) {
        std::optional<KeyProviderInfo> info;
        if (provider) {
            info = KeyProviderInfo{};
            info->containerName = "container";
            info->providerName = *provider;
            info->providerType = 1;
            info->keySpec = 1;
        }
        store->Add(TestSupport::ToDer(certificate), info);
    }

    // Whether `expected` appear among the events of `type`, in this order.
    bool HasEventsInOrder(const std::string& type, const std::vector<std::string>& expected) const {
        const std::vector<std::string> texts = EventTexts(type);
        // The search resumes just after the last match, so other events may lie between. For
        // events A, B, C, expecting A, C succeeds and C, A fails; expecting A, A needs two
        // separate events. An empty list always succeeds.
        auto next = texts.begin();
        for (const std::string& text : expected) {
            next = std::find(next, texts.end(), text);
            if (next == texts.end()) return false;
            ++next;
        }
        return true;
    }

    std::vector<std::string> EventTexts(const std::string& type) const {
        std::vector<std::string> texts;
        for (const CapturedEvent& event : events.Events()) {
            if (event.type == type) texts.push_back(event.text);
        }
        return texts;
    }

    EventCapture events;
    MessageBoxCapture boxes;
    ScriptedInterface ui;
    // Shared with the opener made in Services, so a test can prepare the content before a run and
    // inspect it afterwards.
    std::shared_ptr<InMemoryStoreContent> store = std::make_shared<InMemoryStoreContent>();
    std::string modulePath = "libgtop11dotnet.so";
    std::string fallbackModulePath;  // none
    // The answer to both repository and archive lookups; left empty, they find nothing.
    std::vector<X509Ptr> renewed;
    std::string lookupError;
    std::vector<std::string> queryBodies;
    std::vector<std::string> archivePaths;
};

using Message = ScriptedInterface::Message;
