#pragma once

#include <openssl/x509.h>

#include <vector>

// The CA certificates of a renewal's verified path that a store receives beside the
// renewal, so that clients trusting only the root can build the path: each a certification
// authority that is not self-signed, once, in path order. A root never goes in with a
// renewal: which roots are trusted is the user's or the system's decision, not ours.
std::vector<X509*> AuthoritiesToInstall(const std::vector<X509*>& path);
