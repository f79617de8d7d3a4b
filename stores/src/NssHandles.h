#pragma once

// Owning handles for NSS objects. NSS code lives in its own source files: NSS's certt.h
// and OpenSSL's x509v3.h define the same KU_* macros.

#include <cert.h>
#include <certdb.h>
#include <keyhi.h>
#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>
#include <secport.h>

#include <memory>

struct NssCertificateDeleter {
    void operator()(CERTCertificate* c) const { CERT_DestroyCertificate(c); }
};
struct NssCertListDeleter {
    void operator()(CERTCertList* l) const { CERT_DestroyCertList(l); }
};
struct NssSlotDeleter {
    void operator()(PK11SlotInfo* s) const { PK11_FreeSlot(s); }
};
struct NssSlotListDeleter {
    void operator()(PK11SlotList* l) const { PK11_FreeSlotList(l); }
};
struct NssPrivateKeyDeleter {
    void operator()(SECKEYPrivateKey* k) const { SECKEY_DestroyPrivateKey(k); }
};
struct NssPrivateKeyListDeleter {
    void operator()(SECKEYPrivateKeyList* l) const { SECKEY_DestroyPrivateKeyList(l); }
};
struct NssPortStringDeleter {
    void operator()(char* s) const { PORT_Free(s); }
};

using NssCertificatePtr = std::unique_ptr<CERTCertificate, NssCertificateDeleter>;
using NssCertListPtr = std::unique_ptr<CERTCertList, NssCertListDeleter>;
using NssSlotPtr = std::unique_ptr<PK11SlotInfo, NssSlotDeleter>;
using NssSlotListPtr = std::unique_ptr<PK11SlotList, NssSlotListDeleter>;
using NssPrivateKeyPtr = std::unique_ptr<SECKEYPrivateKey, NssPrivateKeyDeleter>;
using NssPrivateKeyListPtr = std::unique_ptr<SECKEYPrivateKeyList, NssPrivateKeyListDeleter>;
using NssPortString = std::unique_ptr<char, NssPortStringDeleter>;

// NSS's error number of the last failed call, or `fallback` when NSS set none.
inline long NssLastError(long fallback) {
    const PRErrorCode code = PR_GetError();
    return code != 0 ? static_cast<long>(code) : fallback;
}
