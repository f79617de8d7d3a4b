#pragma once

#include <string>
#include <vector>

#include "certs/OpenSslPtr.h"

// The certificates of an NSS database that belong to a key held in the database's own
// software token, read without changing anything: the database is opened read-only and not
// logged into, so no password is asked (NSS tells a certificate with a key from the public
// objects). Fails with `error` set (an NSS error number, or ENOENT for a folder without a database)
// when the database cannot be opened.
// The database's other certificates (its CA certificates, those of other people) go to
// `others` when given.
bool ReadNssCertificatesWithKey(const std::string& database, std::vector<X509Ptr>& certificates,
                                long& error, std::vector<X509Ptr>* others = nullptr);
