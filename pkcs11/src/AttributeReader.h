#pragma once

#include <span>
#include <vector>

#include "pkcs11/Cryptoki.h"

// One attribute to read: variable length (fixedSize 0) or into a zeroed buffer of
// fixedSize bytes.
struct AttributeRequest {
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG fixedSize = 0;
};

// Values longer than this are not read: no real token object comes near it, and a broken
// module must not make the reader allocate gigabytes.
constexpr CK_ULONG kMaxAttributeLength = 16 * 1024 * 1024;

// Reads the attributes of one object with two C_GetAttributeValue calls: the first with
// null value pointers learns the lengths, the second reads into buffers of those lengths
// (fixed buffers for fixed-size attributes). On CKR_OK `values` holds one value per request.
// A variable length the module cannot tell (CK_UNAVAILABLE_INFORMATION, or more than the
// room in the second call) gives CKR_FUNCTION_FAILED; one over kMaxAttributeLength gives
// CKR_HOST_MEMORY; in both cases nothing is allocated for it.
CK_RV ReadAttributes(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                     CK_OBJECT_HANDLE object, std::span<const AttributeRequest> requests,
                     std::vector<ByteString>& values);
