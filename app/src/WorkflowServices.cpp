/*
 * Builds the table of functions through which a run reaches personal stores, the PKCS#11 module,
 * the repository, archives and issuer downloads.
 */
#include "app/WorkflowServices.h"

#include "app/CardModules.h"
#include "certs/RepositoryQuery.h"
#include "certs/ZipCertificates.h"
#include "common/Settings.h"

WorkflowServices DefaultWorkflowServices() {
    WorkflowServices services;
    services.findPersonalStores = FindUserPersonalStores;
    services.openPersonalStore = OpenPersonalStore;
    services.readPersonalStore = OpenPersonalStoreForReading;
    services.pkcs11ModulePath = Pkcs11ModulePath;
    services.pkcs11FallbackModulePath = Settings::Pkcs11FallbackModule;
    // Adapts the references to the pointers QueryRepository takes, so through this entry neither
    // the cancellation nor the filter is null.
    services.queryRepository = [](const std::string& queryBody, std::string& errorText,
                                  Cancellation& cancellation, RenewalFilter& filter) {
        return QueryRepository(queryBody, errorText, &cancellation, &filter);
    };
    services.readArchive = [](const std::string& path, std::string& errorText,
                              RenewalFilter& filter) {
        return ReadZipCertificates(path, errorText, &filter);
    };
    // Each call makes a new object owned by the caller, so two calls never share one.
    services.issuerDownloads = [] { return std::make_unique<IssuerDownloads>(); };
    return services;
}
