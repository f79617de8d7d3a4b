#include "app/WorkflowServices.h"

#include "app/CardBranch.h"
#include "certs/RepositoryQuery.h"
#include "certs/ZipCertificates.h"

WorkflowServices DefaultWorkflowServices() {
    WorkflowServices services;
    services.openPersonalStore = OpenPersonalStore;
    services.pkcs11ModulePath = Pkcs11ModulePath;
    services.queryRepository = [](const std::string& queryBody, std::string& errorText,
                                  Cancellation& cancellation) {
        return QueryRepository(queryBody, errorText, &cancellation);
    };
    services.readArchive = [](const std::string& path, std::string& errorText) {
        return ReadZipCertificates(path, errorText);
    };
    return services;
}
