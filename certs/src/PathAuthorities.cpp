/*
 * Picks the CA certificates of a path that are neither self-signed nor self-issued, in path order.
 * Copies with equal content count once. The returned pointers are borrowed: no reference is taken,
 * so the path's certificates must outlive them.
 */
#include "certs/PathAuthorities.h"

#include <openssl/x509v3.h>

#include <algorithm>

std::vector<X509*> AuthoritiesToInstall(const std::vector<X509*>& path) {
    std::vector<X509*> authorities;
    for (X509* certificate : path) {
        if (certificate == nullptr || X509_check_ca(certificate) == 0) continue;
        if ((X509_get_extension_flags(certificate) & (EXFLAG_SS | EXFLAG_SI)) != 0) continue;
        const bool seen =
            std::any_of(authorities.begin(), authorities.end(),
                        [certificate](X509* taken) { return X509_cmp(taken, certificate) == 0; });
        if (!seen) authorities.push_back(certificate);
    }
    return authorities;
}
