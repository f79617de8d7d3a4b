/*
 * Keeps two renewals from working on the same store at once. A run that may change stores acquires
 * a lock under the store's key and hands it to its reading, which then owns it. Only a lock that
 * stays busy stops the run; one that cannot be had at all costs a warning event.
 */
#include "StoreRenewalLock.h"

#include <filesystem>
#include <memory>
#include <optional>

#include "common/Format.h"
#include "common/StringTable.h"
#include "common/UtfConverter.h"
#include "platform/EventLog.h"
#include "platform/StoreLock.h"

namespace {

constexpr unsigned kStringWaitingForRenewal = 2753;
constexpr unsigned kStringOtherRenewalRunning = 2754;

}  // namespace

bool LockStoreForRenewal(const std::string& key, const std::string& storeName, UserInterface& ui,
                         StoreReading& reading) {
    if (!ui.MayChangeStores()) return true;
    const std::string name = UtfConverter::ToDisplayUtf8(storeName);
    const auto waiting = [&]() {
        ReportEvent(EVENTLOG_INFORMATION_TYPE,
                    "Waiting for another renewal of " + name + " to end");
        ui.ShowMessage(
            VtrCommon::FormatText(VtrCommon::LoadString(kStringWaitingForRenewal).c_str(),
                                  name.c_str(), static_cast<int>(kStoreLockWait.count())),
            MessageIcon::Information);
    };
    std::optional<StoreLock> lock;
    std::string problem;
    switch (StoreLock::Acquire(key, kStoreLockWait, waiting, lock, problem)) {
        case StoreLock::Result::Held:
            // The lock is dereferenced only in this case. Moving it into the reading keeps it from
            // being released when the local variable goes out of scope on return.
            reading.storeLock = MakeRunResource(std::make_unique<StoreLock>(std::move(*lock)));
            return true;
        case StoreLock::Result::Busy:
            ReportEvent(EVENTLOG_ERROR_TYPE,
                        "The renewal was not started: another renewal of " + name + " is running");
            ui.ShowMessage(
                VtrCommon::FormatText(VtrCommon::LoadString(kStringOtherRenewalRunning).c_str(),
                                      name.c_str()),
                MessageIcon::Error);
            return false;
        case StoreLock::Result::Unavailable:
            ReportEvent(EVENTLOG_WARNING_TYPE,
                        "The renewal of " + name +
                            " goes on without its lock: " + UtfConverter::ToDisplayUtf8(problem));
            return true;
    }
    return true;
}

std::string StoreLockPath(const std::string& path) {
    std::error_code error;
    // Unlike canonical, this accepts a path whose last parts do not exist yet. With the error code
    // passed in, a path that cannot be resolved is reported there and not thrown.
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    return error ? path : resolved.string();
}
