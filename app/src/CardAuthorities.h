#pragma once

#include <openssl/x509.h>

#include <vector>

class PKCS11Base;

// Writes the CA certificates that verified a renewal onto the token in the module's open
// session, after the renewal itself is on the token: each as a public token certificate
// object filed as an authority (CKA_CERTIFICATE_CATEGORY 2), without a key, under its common
// name and a CKA_ID no object of the token carries, so that it pairs with no key and never
// becomes a row of its own. Roots are never written; a certificate the token already holds
// is not written again. They only help clients build the path: a failure is a warning
// event and changes nothing else.
void WriteCardAuthorities(PKCS11Base& pkcs11, const std::vector<X509*>& path);
