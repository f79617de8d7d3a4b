#pragma once

#include <vector>

#include "pkcs11/TokenContent.h"

// Token entries from the attribute values the search reads, in the order of its templates:
// a certificate from CKA_ID, CKA_LABEL, CKA_VALUE; a public key from CKA_ID, CKA_LABEL,
// CKA_KEY_TYPE, CKA_ENCRYPT, CKA_VERIFY, CKA_WRAP (its key is added apart); a private key
// from CKA_ID, CKA_LABEL, CKA_EXTRACTABLE. The values are taken over. The searches in this
// process and in the module's helper process build their entries alike.
CertificateObject CertificateEntry(std::vector<ByteString>& values);
PublicKeyObject PublicKeyEntry(std::vector<ByteString>& values, CK_KEY_TYPE& keyType);
PrivateKeyObject PrivateKeyEntry(std::vector<ByteString>& values);
// A data object from CKA_LABEL, CKA_APPLICATION, CKA_VALUE.
DataObject DataEntry(std::vector<ByteString>& values);

// The public key of a key object from its RSA (modulus, exponent) or EC (parameters, point)
// attributes; null for another key type or values that do not form a key.
EvpPkeyPtr PublicKeyFromNumbers(CK_KEY_TYPE keyType, const ByteString& first,
                                const ByteString& second);
