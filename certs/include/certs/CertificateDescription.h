#pragma once

#include <openssl/x509.h>

#include <string>

// "<kind> - Subject: <subject common name>" in the user-interface language (UTF-8).
std::string GetCertificateDescription(X509* certificate);

// "YYYY. MM. DD. - YYYY. MM. DD." from notBefore and notAfter as encoded (UTC, no time of
// day). A missing certificate gives 36 hyphens; a date that cannot be read is shown as
// "----. --. --.".
std::string GetValidityText(X509* certificate);
