/*
 * Reuses one CK_ATTRIBUTE array for both module calls, so index i means the same attribute in the
 * requests, the array and the values. An error from either call goes back unchanged, and `values`
 * is left alone until the first call has succeeded.
 */
#include "AttributeReader.h"

CK_RV ReadAttributes(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                     CK_OBJECT_HANDLE object, std::span<const AttributeRequest> requests,
                     std::vector<ByteString>& values) {
    std::vector<CK_ATTRIBUTE> attributes;
    attributes.reserve(requests.size());
    for (const AttributeRequest& request : requests) {
        attributes.push_back(CK_ATTRIBUTE{request.type, nullptr, 0});
    }
    const auto count = static_cast<CK_ULONG>(attributes.size());
    CK_RV rv = functions->C_GetAttributeValue(session, object, attributes.data(), count);
    if (rv != CKR_OK) return rv;

    values.assign(requests.size(), ByteString{});
    for (size_t i = 0; i < requests.size(); ++i) {
        CK_ULONG length = requests[i].fixedSize;
        if (length == 0) {
            length = attributes[i].ulValueLen;
            if (length == CK_UNAVAILABLE_INFORMATION) return CKR_FUNCTION_FAILED;
            if (length > kMaxAttributeLength) return CKR_HOST_MEMORY;
        }
        values[i].assign(length, 0);
        // An empty value is requested with a null pointer, which asks for the length only; if it
        // is no longer 0, the check below fails the read.
        attributes[i].pValue = length != 0 ? values[i].data() : nullptr;
        attributes[i].ulValueLen = length;
    }
    rv = functions->C_GetAttributeValue(session, object, attributes.data(), count);
    if (rv != CKR_OK) return rv;

    for (size_t i = 0; i < requests.size(); ++i) {
        // A fixed-size value keeps its whole buffer; a variable one shrinks to the second length,
        // say from 20 to 18 bytes.
        if (requests[i].fixedSize != 0) continue;
        // Never trust a length beyond the buffer that was handed over.
        if (attributes[i].ulValueLen > values[i].size()) return CKR_FUNCTION_FAILED;
        values[i].resize(attributes[i].ulValueLen);
    }
    return CKR_OK;
}
