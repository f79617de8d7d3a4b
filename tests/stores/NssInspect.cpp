/*
 * Opens an NSS database read-only, logs in to its internal key slot and counts the private keys,
 * noting those for which no certificate is found. The password travels as the login argument to
 * AnswerPassword, which hands it to NSS. If the context cannot be opened, the report keeps its
 * defaults, so `opened` tells that case from a database without keys.
 */
#include "NssInspect.h"

#include <cert.h>
#include <keyhi.h>
#include <nss.h>
#include <pk11pub.h>
#include <secport.h>

namespace {

// Refuses on a retry, since the same password would only fail again. NSS frees the answer, so it
// must be allocated with PORT_Strdup.
char* AnswerPassword(PK11SlotInfo*, PRBool retry, void* arg) {
    if (retry || arg == nullptr) return nullptr;
    return PORT_Strdup(static_cast<const std::string*>(arg)->c_str());
}

}  // namespace

NssKeyReport InspectNssKeys(const std::string& database, const std::string& password) {
    NssKeyReport report;
    NSSInitContext* context = NSS_InitContext(database.c_str(), "", "", "secmod.db", nullptr,
                                              NSS_INIT_READONLY | NSS_INIT_NOROOTINIT);
    if (context == nullptr) return report;
    PK11SlotInfo* slot = PK11_GetInternalKeySlot();
    PK11_SetPasswordFunc(AnswerPassword);
    std::string answer = password;
    report.opened =
        !PK11_NeedLogin(slot) || PK11_Authenticate(slot, PR_TRUE, &answer) == SECSuccess;
    if (SECKEYPrivateKeyList* keys = PK11_ListPrivKeysInSlot(slot, nullptr, &answer)) {
        for (SECKEYPrivateKeyListNode* node = PRIVKEY_LIST_HEAD(keys);
             !PRIVKEY_LIST_END(node, keys); node = PRIVKEY_LIST_NEXT(node)) {
            ++report.keys;
            CERTCertificate* certificate = PK11_GetCertFromPrivateKey(node->key);
            if (certificate == nullptr) {
                ++report.orphaned;
            } else {
                CERT_DestroyCertificate(certificate);
            }
        }
        SECKEY_DestroyPrivateKeyList(keys);
    }
    PK11_FreeSlot(slot);
    NSS_ShutdownContext(context);
    return report;
}
