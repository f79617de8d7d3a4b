#include "app/RenewalLookup.h"

#include "app/QueryBody.h"

OwnedCertificateSet LookUpRenewals(const KeyIdentifierSet& keyIdentifiers,
                                   const std::optional<std::string>& archivePath,
                                   const WorkflowServices& services, std::string& errorText,
                                   Cancellation& cancellation) {
    if (archivePath) return services.readArchive(*archivePath, errorText);
    OwnedCertificateSet renewed =
        services.queryRepository(BuildQueryBody(keyIdentifiers), errorText, cancellation);
    if (cancellation.Requested()) {
        renewed.Clear();
        errorText.clear();
    }
    return renewed;
}
