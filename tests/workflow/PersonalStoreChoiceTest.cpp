// Which personal store a run works on: the one found, the one chosen among several, a
// message when there is none; the warning for a store a running program holds; a cancelled
// password prompt; authority certificates without a key.
#include "WorkflowFixture.h"
#include "certs/Fingerprint.h"
#include "stores/ProviderNames.h"

using namespace TestSupport;

namespace {

// Comes to -8105. NSS counts its security errors upwards from -8192.
constexpr long kSecErrorUserCancelled = -8192 + 87;  // NSS: the person cancelled a prompt

// The whole message is compared, so a change of wording in the program has to be repeated here.
const std::string kNoStore =
    "No personal certificate store was found. CertRefresh looks for the NSS databases in "
    "~/.pki/nssdb and in the Firefox and Thunderbird profiles that profiles.ini lists (in "
    "~/.mozilla/firefox, ~/.thunderbird and their Snap and Flatpak folders). Start the browser "
    "or mail program once, or name a database with CERTREFRESH_NSSDB.";

// Index 0 is the user's key, shared by the old and the renewed certificate; index 1 is for a
// second user without a key in the store.
EVP_PKEY* Key(size_t index) {
    return GetTestKey(KeyType::Rsa2048, 90 + index);
}

class PersonalStoreChoiceTest : public WorkflowTest {
  protected:
    // One old certificate and one renewal serve every test. Stores made by StoreWithOld therefore
    // hold the same certificate, and a test can tell by the two fingerprints which of them was
    // changed.
    PersonalStoreChoiceTest() {
        const TestAuthority authority = AcceptedAuthority();
        old = IssueUserCertificate(authority, Key(0), "User", 300, 20);
        renewed.push_back(IssueUserCertificate(authority, Key(0), "User", 1, 700));
        oldFingerprint = GetCertificateFingerprint(old.get());
        newFingerprint = GetCertificateFingerprint(renewed[0].get());
    }

    // Each call gives a separate store, so a change in one does not show in another. The key
    // information passed with the certificate is what marks it as having a private key.
    std::shared_ptr<InMemoryStoreContent> StoreWithOld() {
        auto content = std::make_shared<InMemoryStoreContent>();
        KeyProviderInfo info;
        info.containerName = "container";
        info.providerName = kMsEnhancedProvider;
        info.providerType = 1;
        content->Add(ToDer(old.get()), info);
        return content;
    }

    // Describes a store as the search for personal stores would report it, without opening it.
    PersonalStoreEntry Entry(const std::string& name, std::shared_ptr<InMemoryStoreContent> content,
                             bool inUse = false) {
        PersonalStoreEntry entry;
        entry.name = name;
        entry.location = "/home/user/" + name;
        // `content` is shared with the test: each opening works on the same certificates, and the
        // test can read the result after the run. `this` is captured for the counter, so an entry
        // must not outlive the fixture.
        entry.open = [this, content](long& error) {
            ++opens;
            return OpenInMemoryPersonalStore(content, error);
        };
        entry.inUse = [inUse] { return inUse; };
        return entry;
    }

    // Replaces the search of the fixture's services, so the run sees exactly the given entries and
    // does not look at the machine's own databases.
    WorkflowResult RunWith(std::vector<PersonalStoreEntry> found) {
        WorkflowServices services = Services();
        services.findPersonalStores = [found] { return found; };
        return RunRenewalWorkflow(StoreKindId::NssDatabase, false, ui, services);
    }

    X509Ptr old;
    std::string oldFingerprint;
    std::string newFingerprint;
    int opens = 0;
};

}  // namespace

// Three stores are offered and the second is chosen. The third has the same old certificate and
// must keep it, which shows that the choice limits the change and not just the list.
TEST_F(PersonalStoreChoiceTest, TheChosenOfSeveralStoresIsCollectedAndChanged) {
    auto shared = std::make_shared<InMemoryStoreContent>();
    auto firefox = StoreWithOld();
    auto thunderbird = StoreWithOld();
    // Positions count from 0, so 1 is Firefox. The list shown has a fourth entry, for all stores,
    // at position 3.
    ui.stores = {size_t{1}};

    const WorkflowResult result =
        RunWith({Entry("Shared database", shared), Entry("Firefox — default-release", firefox),
                 Entry("Thunderbird — default", thunderbird)});

    EXPECT_TRUE(result.confirmed);
    EXPECT_EQ(
        ui.storeLists,
        (std::vector<std::vector<std::string>>{{"Shared database", "Firefox — default-release",
                                                "Thunderbird — default", "All personal stores"}}));
    EXPECT_EQ(ui.calls,
              (std::vector<std::string>{"ChoosePersonalStore", "RunRenewStep", "ShowResult"}));
    EXPECT_EQ(firefox->FindByFingerprint(newFingerprint).size(), 1u);
    EXPECT_TRUE(firefox->FindByFingerprint(oldFingerprint).empty());
    EXPECT_EQ(thunderbird->FindByFingerprint(oldFingerprint).size(), 1u);
    EXPECT_TRUE(shared->entries.empty());
    EXPECT_TRUE(ui.messages.empty());
}

// The chooser's last entry renews every store in one run, with one lookup; the same
// certificate kept in two stores is replaced in each.
TEST_F(PersonalStoreChoiceTest, AllPersonalStoresAreRenewedInOneRun) {
    auto firefox = StoreWithOld();
    auto thunderbird = StoreWithOld();
    // With two stores, position 2 is the entry for all of them.
    ui.stores = {size_t{2}};

    const WorkflowResult result = RunWith(
        {Entry("Firefox — default-release", firefox), Entry("Thunderbird — default", thunderbird)});

    EXPECT_TRUE(result.confirmed);
    EXPECT_FALSE(result.operationFailed);
    EXPECT_EQ(ui.calls,
              (std::vector<std::string>{"ChoosePersonalStore", "RunRenewStep", "ShowResult"}));
    // Both stores hold the same certificate, yet the server is asked once; the loop below shows
    // that the one answer was used in both.
    EXPECT_EQ(queryBodies.size(), 1u);
    for (const auto& store : {firefox, thunderbird}) {
        EXPECT_EQ(store->FindByFingerprint(newFingerprint).size(), 1u);
        EXPECT_TRUE(store->FindByFingerprint(oldFingerprint).empty());
    }
}

TEST_F(PersonalStoreChoiceTest, OneStoreIsTakenAndNoneIsAMessageAndACancelStopsSilently) {
    auto only = StoreWithOld();
    EXPECT_TRUE(RunWith({Entry("Shared database", only)}).confirmed);
    // With a single store there is nothing to choose, so ChoosePersonalStore is missing from the
    // calls.
    EXPECT_EQ(ui.calls, (std::vector<std::string>{"RunRenewStep", "ShowResult"}));

    // A fresh interface drops the calls and messages of the run before. The count of lookups
    // belongs to the fixture and goes on, which is why it is still 1 after the second run.
    ui = ScriptedInterface{};
    EXPECT_FALSE(RunWith({}).reachedRenewStep);
    EXPECT_EQ(ui.messages, (std::vector<Message>{{kNoStore, MessageIcon::Error}}));
    EXPECT_TRUE(queryBodies.size() == 1u);  // only the first run looked anything up

    ui = ScriptedInterface{};
    // An empty choice stands for a cancelled chooser. Both stores have something to renew, so the
    // cancel is what stops the run, and without a message.
    ui.stores = {std::nullopt};
    EXPECT_FALSE(
        RunWith({Entry("a", StoreWithOld()), Entry("b", StoreWithOld())}).reachedRenewStep);
    EXPECT_EQ(ui.calls, std::vector<std::string>{"ChoosePersonalStore"});
    EXPECT_TRUE(ui.messages.empty());
}

TEST_F(PersonalStoreChoiceTest, StoreHeldByARunningProgramIsAnnouncedBeforeTheChange) {
    auto firefox = StoreWithOld();
    // The last argument makes the entry report that a running program holds the store. The change
    // still goes through; the warning does not block it.
    const WorkflowResult result = RunWith({Entry("Firefox — default-release", firefox, true)});

    EXPECT_TRUE(result.confirmed);
    // Told before the person is asked to confirm the change.
    EXPECT_EQ(ui.calls, (std::vector<std::string>{"ShowMessage", "RunRenewStep", "ShowResult"}));
    EXPECT_EQ(ui.messages,
              (std::vector<Message>{{"Firefox — default-release is open in a running program. "
                                     "The renewed certificates are written safely, but that "
                                     "program shows them only after it is restarted.",
                                     MessageIcon::Warning}}));
    EXPECT_EQ(firefox->FindByFingerprint(newFingerprint).size(), 1u);
}

// A password prompt cancelled when the change opens the store again ends the renew step as
// a Cancel would: no box, no event, no result, nothing changed.
TEST_F(PersonalStoreChoiceTest, CancelledPasswordPromptAtApplyStopsSilently) {
    auto content = StoreWithOld();
    PersonalStoreEntry entry = Entry("Shared database", content);
    entry.open = [this, content](long& error) -> PersonalStorePtr {
        // The first opening collects the certificates and the second is the one that applies the
        // change, so the prompt is cancelled after the person has already seen the proposal. This
        // function replaces the one made by Entry and has to do the counting itself.
        if (++opens == 2) {
            error = kSecErrorUserCancelled;
            return nullptr;
        }
        return OpenInMemoryPersonalStore(content, error);
    };

    const WorkflowResult result = RunWith({entry});

    EXPECT_TRUE(result.reachedRenewStep);
    EXPECT_FALSE(result.confirmed);
    // The interface is told Cancelled and not a failure, which is why no result is shown and no
    // error is logged.
    EXPECT_EQ(ui.applyResults, std::vector<ApplyStatus>{ApplyStatus::Cancelled});
    EXPECT_EQ(ui.calls, std::vector<std::string>{"RunRenewStep"});
    EXPECT_FALSE(ui.shownOutcome);
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_TRUE(EventTexts("error").empty());
    EXPECT_EQ(content->FindByFingerprint(oldFingerprint).size(), 1u);
}

// Authority certificates come with a chain and never have a key in the store: no warning
// for them, while a user certificate without its key still gets one.
TEST_F(PersonalStoreChoiceTest, AuthorityCertificatesWithoutKeyAreSkippedSilently) {
    auto content = StoreWithOld();
    // No key information is given, so these two look just like a user certificate that lost its
    // key, except that they are authority certificates.
    content->Add(ToDer(AcceptedAuthority().certificate.get()), std::nullopt);
    content->Add(ToDer(OtherAuthority().certificate.get()), std::nullopt);
    // Cancelling in the renew step is enough here, as the warnings come from collecting. It also
    // leaves the store unchanged for the second run.
    ui.renewAction = ScriptedInterface::RenewAction::Cancel;

    EXPECT_TRUE(RunWith({Entry("Shared database", content)}).reachedRenewStep);
    EXPECT_TRUE(EventTexts("warning").empty());

    X509Ptr lonely = IssueUserCertificate(AcceptedAuthority(), Key(1), "Lonely", 30, 300);
    content->Add(ToDer(lonely.get()), std::nullopt);
    // Cleared so that the warning below can come from the second run alone.
    events.Clear();
    EXPECT_TRUE(RunWith({Entry("Shared database", content)}).reachedRenewStep);
    // Exactly one warning: the two authority certificates are still in the store in this run and
    // still add none.
    EXPECT_EQ(EventTexts("warning"), std::vector<std::string>{"store error: -2146885628"});
}
