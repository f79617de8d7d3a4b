#include "stores/NssCertificateReader.h"

#include <openssl/x509.h>

#include <cerrno>
#include <filesystem>

#include "NssDatabase.h"

namespace {

// A key of the software token with the certificate's CKA_ID: a private key, or the public
// key NSS keeps beside it (visible without logging in).
bool HasKeyInSlot(PK11SlotInfo* slot, CERTCertificate* certificate) {
    CK_OBJECT_HANDLE keyHandle = CK_INVALID_HANDLE;
    NssSlotPtr keySlot(PK11_KeyForCertExists(certificate, &keyHandle, nullptr));
    if (keySlot && keySlot.get() == slot) return true;
    // A protected database hides its private keys until login; NSS still marks the
    // certificates it found keys for as the user's own.
    return certificate->trust != nullptr &&
           ((certificate->trust->sslFlags | certificate->trust->emailFlags |
             certificate->trust->objectSigningFlags) &
            CERTDB_USER) != 0;
}

}  // namespace

bool ReadNssCertificatesWithKey(const std::string& database, std::vector<X509Ptr>& certificates,
                                long& error, std::vector<X509Ptr>* others) {
    // Only a folder holding both files of a database is handed to NSS.
    const std::filesystem::path folder =
        database.rfind("sql:", 0) == 0 ? database.substr(4) : database;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(folder / "cert9.db", ec) ||
        !std::filesystem::is_regular_file(folder / "key4.db", ec)) {
        error = ENOENT;
        return false;
    }
    std::unique_ptr<NssDatabase> opened = NssDatabase::OpenForLooking(database, error);
    if (!opened) return false;
    {
        NssCertListPtr list(PK11_ListCertsInSlot(opened->slot()));
        if (list) {
            for (CERTCertListNode* node = CERT_LIST_HEAD(list.get());
                 !CERT_LIST_END(node, list.get()); node = CERT_LIST_NEXT(node)) {
                const bool withKey = HasKeyInSlot(opened->slot(), node->cert);
                if (!withKey && others == nullptr) continue;
                const unsigned char* bytes = node->cert->derCert.data;
                X509Ptr certificate(
                    d2i_X509(nullptr, &bytes, static_cast<long>(node->cert->derCert.len)));
                if (!certificate) continue;
                (withKey ? certificates : *others).push_back(std::move(certificate));
            }
        }
    }
    return opened->Close(error);
}
