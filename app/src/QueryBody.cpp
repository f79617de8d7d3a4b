/*
 * Builds the repository's query text: a status filter, then one array parameter per key
 * identifier.
 */
#include "app/QueryBody.h"

std::string BuildQueryBody(const KeyIdentifierSet& keyIdentifiers) {
    std::string body = "revocationStatus=VALID";
    for (const std::string& identifier : keyIdentifiers) {
        body += "&subjectKeyIdentifier[]=";
        body += identifier;
    }
    return body;
}
