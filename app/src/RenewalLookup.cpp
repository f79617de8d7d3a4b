/*
 * Gets the renewed certificates for a set of key identifiers, from an archive when a path is given
 * and from the repository otherwise. Either reader receives the same kind of filter, built from
 * those identifiers. Once reading is over, the filter's count of left-out certificates goes to the
 * event log and to the caller.
 */
#include "app/RenewalLookup.h"

#include "app/QueryBody.h"
#include "common/Format.h"
#include "platform/EventLog.h"

namespace {

// Certificates for keys that are not the run's could never be used: they are left out as
// the answer is read, and only counted here.
void ReportLeftOut(const RenewalFilter& filter, bool archive) {
    if (filter.LeftOut() == 0) return;
    ReportEvent(
        EVENTLOG_INFORMATION_TYPE,
        VtrCommon::FormatText("%zu certificate(s) of the %s are for no key of this run "
                              "and were left out",
                              filter.LeftOut(), archive ? "ZIP archive" : "repository's answer"));
}

}  // namespace

OwnedCertificateSet LookUpRenewals(const KeyIdentifierSet& keyIdentifiers,
                                   const std::optional<std::string>& archivePath,
                                   const WorkflowServices& services, std::string& errorText,
                                   Cancellation& cancellation, std::size_t* leftOut) {
    RenewalFilter filter(keyIdentifiers);
    // Zeroed before reading, so a cancelled wait reports 0.
    if (leftOut != nullptr) *leftOut = 0;
    if (archivePath) {
        OwnedCertificateSet renewed = services.readArchive(*archivePath, errorText, filter);
        ReportLeftOut(filter, true);
        if (leftOut != nullptr) *leftOut = filter.LeftOut();
        return renewed;
    }
    OwnedCertificateSet renewed =
        services.queryRepository(BuildQueryBody(keyIdentifiers), errorText, cancellation, filter);
    // A cancelled wait gives neither certificates nor an error text, even if part of the answer
    // had arrived.
    if (cancellation.Requested()) {
        renewed.Clear();
        errorText.clear();
        return renewed;
    }
    ReportLeftOut(filter, false);
    if (leftOut != nullptr) *leftOut = filter.LeftOut();
    return renewed;
}
