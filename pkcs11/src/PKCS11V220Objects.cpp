// Token objects: the search that reads the token, and creating and destroying objects.
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <new>

#include "AttributeReader.h"
#include "AttributeTemplate.h"
#include "KeyMaterial.h"
#include "ModuleText.h"
#include "TokenEntries.h"
#include "certs/DerEncoding.h"
#include "certs/Hex.h"
#include "pkcs11/AttributeBytes.h"
#include "pkcs11/PKCS11V220.h"
#include "pkcs11/Pkcs11Log.h"

namespace {

using ObjectReader = std::function<void(CK_OBJECT_HANDLE, std::vector<ByteString>&)>;

// One search pass: every object of one class, one handle per C_FindObjects call.
struct SearchPass {
    CK_OBJECT_CLASS objectClass;
    const char* name;  // starts each of the pass's four event texts
    // A view, not a copy; the arrays below have static storage and so outlive each pass.
    std::span<const AttributeRequest> attributes;
};

constexpr AttributeRequest kCertificateAttributes[] = {{CKA_ID}, {CKA_LABEL}, {CKA_VALUE}};
// The requests with a size are those whose Cryptoki type has a fixed width; the others vary in
// length.
constexpr AttributeRequest kPublicKeyAttributes[] = {{CKA_ID},
                                                     {CKA_LABEL},
                                                     {CKA_KEY_TYPE, sizeof(CK_KEY_TYPE)},
                                                     {CKA_ENCRYPT, sizeof(CK_BBOOL)},
                                                     {CKA_VERIFY, sizeof(CK_BBOOL)},
                                                     {CKA_WRAP, sizeof(CK_BBOOL)}};
constexpr AttributeRequest kPrivateKeyAttributes[] = {
    {CKA_ID}, {CKA_LABEL}, {CKA_EXTRACTABLE, sizeof(CK_BBOOL)}};
constexpr AttributeRequest kDataAttributes[] = {{CKA_LABEL}, {CKA_APPLICATION}, {CKA_VALUE}};
// In this array and the next the order matters: ReadPublicKey passes the two values on by
// position.
constexpr AttributeRequest kRsaAttributes[] = {{CKA_MODULUS}, {CKA_PUBLIC_EXPONENT}};
constexpr AttributeRequest kEcAttributes[] = {{CKA_EC_PARAMS}, {CKA_EC_POINT}};

// Lists the objects of one class and gives each one's attribute values to `store`. Errors are
// logged and not returned, so a pass that breaks off keeps what it has stored so far, and the
// passes after it still run.
void RunSearchPass(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, const SearchPass& pass,
                   const ObjectReader& store) {
    // CK_ATTRIBUTE takes a pointer to non-const data, which the const pass cannot give, hence the
    // copy.
    CK_OBJECT_CLASS objectClass = pass.objectClass;
    CK_ATTRIBUTE classTemplate{CKA_CLASS, &objectClass, sizeof objectClass};
    CK_RV rv = functions->C_FindObjectsInit(session, &classTemplate, 1);
    if (rv != CKR_OK) {
        LogPkcs11Error("%s FindObjectsInit ERROR! Error code: %08lx", pass.name, rv);
        // No search was started, so there is none to end with C_FindObjectsFinal.
        return;
    }
    for (;;) {
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG found = 0;
        rv = functions->C_FindObjects(session, &object, 1, &found);
        if (rv != CKR_OK) {
            LogPkcs11Error("%s FindObjects ERROR! Error code: %08lx", pass.name, rv);
            // Leaves the loop, not the function: the search must still be ended below.
            break;
        }
        // Success with no handle is how Cryptoki says that the search is finished.
        if (found == 0) break;
        std::vector<ByteString> values;
        rv = ReadAttributes(functions, session, object, pass.attributes, values);
        if (rv != CKR_OK) {
            LogPkcs11Error("%s GetAttributeValue ERROR! Error code: %08lx", pass.name, rv);
            // One unreadable object costs only its own entry; the search goes on with the next.
            continue;
        }
        store(object, values);
    }
    // A session holds one object search at a time. If this one stayed open, the next pass's
    // C_FindObjectsInit would be refused with CKR_OPERATION_ACTIVE.
    rv = functions->C_FindObjectsFinal(session);
    if (rv != CKR_OK) {
        LogPkcs11Error("%s FindObjectsFinal ERROR! Error code: %08lx", pass.name, rv);
    }
}

// The key-type attributes of a public key. A failed read is reported; the entry stays.
EvpPkeyPtr ReadPublicKey(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                         CK_OBJECT_HANDLE object, CK_KEY_TYPE keyType) {
    std::span<const AttributeRequest> attributes;
    if (keyType == CKK_RSA) {
        attributes = kRsaAttributes;
    } else if (keyType == CKK_EC) {
        attributes = kEcAttributes;
    } else {
        // Other key types have no attributes to read here; the object is still listed, but without
        // a decoded key, and nothing is logged.
        return nullptr;
    }
    std::vector<ByteString> values;
    const CK_RV rv = ReadAttributes(functions, session, object, attributes, values);
    if (rv != CKR_OK) {
        LogPkcs11Error("PUBLIC KEY GetAttributeValue ERROR! Error code: %08lx", rv);
        return nullptr;
    }
    return PublicKeyFromNumbers(keyType, values[0], values[1]);
}

// Fills in the sizes of entries the search passes have already stored. A size the module cannot
// give is not reported, and the entry keeps the value it was built with.
template <typename Entry>
void ReadObjectSizes(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                     std::map<CK_OBJECT_HANDLE, Entry>& entries) {
    for (auto& [handle, entry] : entries) {
        CK_ULONG size = 0;
        // CK_UNAVAILABLE_INFORMATION is the module saying it cannot tell; not a size.
        if (functions->C_GetObjectSize(session, handle, &size) == CKR_OK &&
            size != CK_UNAVAILABLE_INFORMATION) {
            entry.objectSize = size;
        }
    }
}

}  // namespace

// Runs four search passes, one for each object class, then asks for the sizes. Null means that
// memory ran out. Without a function list the result is an empty content, and a pass that fails
// shows only in the log and in what is absent from the content.
std::unique_ptr<TokenContent> PKCS11V220::ReadTokenContent() {
    auto content = std::unique_ptr<TokenContent>(new (std::nothrow) TokenContent);
    if (!content) return nullptr;
    if (!CheckFunctionList()) return content;
    try {
        CK_FUNCTION_LIST* functions = functions_;
        const CK_SESSION_HANDLE session = session_;

        RunSearchPass(functions, session, {CKO_CERTIFICATE, "CERTIFICATE", kCertificateAttributes},
                      [&](CK_OBJECT_HANDLE object, std::vector<ByteString>& values) {
                          // The object's handle is the map key; if a module reports the same
                          // handle twice, the later reading replaces the earlier one and no
                          // duplicate arises.
                          content->certificates.insert_or_assign(object, CertificateEntry(values));
                      });
        RunSearchPass(functions, session, {CKO_PUBLIC_KEY, "PUBLIC KEY", kPublicKeyAttributes},
                      [&](CK_OBJECT_HANDLE object, std::vector<ByteString>& values) {
                          CK_KEY_TYPE keyType = 0;
                          // This has to come before ReadPublicKey: the key type it hands back
                          // decides which attributes are read there, modulus and exponent for RSA,
                          // parameters and point for EC.
                          PublicKeyObject entry = PublicKeyEntry(values, keyType);
                          entry.publicKey = ReadPublicKey(functions, session, object, keyType);
                          content->publicKeys.insert_or_assign(object, std::move(entry));
                      });
        RunSearchPass(functions, session, {CKO_PRIVATE_KEY, "PRIVATE KEY", kPrivateKeyAttributes},
                      [&](CK_OBJECT_HANDLE object, std::vector<ByteString>& values) {
                          content->privateKeys.insert_or_assign(object, PrivateKeyEntry(values));
                      });
        RunSearchPass(functions, session, {CKO_DATA, "DATA", kDataAttributes},
                      [&](CK_OBJECT_HANDLE object, std::vector<ByteString>& values) {
                          content->dataObjects.insert_or_assign(object, DataEntry(values));
                      });

        // The sizes are read after the four searches have ended, from the handles kept as map
        // keys.
        ReadObjectSizes(functions, session, content->certificates);
        ReadObjectSizes(functions, session, content->publicKeys);
        ReadObjectSizes(functions, session, content->privateKeys);
        ReadObjectSizes(functions, session, content->dataObjects);
    } catch (const std::bad_alloc&) {
        // What was read so far is dropped, so that half a token is not taken for a whole one.
        return nullptr;
    }
    return content;
}

bool PKCS11V220::DestroyObject(CK_OBJECT_HANDLE object) {
    if (!CheckFunctionList()) return false;
    const CK_RV rv = functions_->C_DestroyObject(session_, object);
    if (rv != CKR_OK) {
        LogPkcs11Error("DestroyObject ERROR! Error code: %08lx", rv);
        return false;
    }
    return true;
}

// Sends a finished template to the module. It does not test functions_ itself, so a caller must
// have passed CheckFunctionList first. The new object's handle is not kept.
bool PKCS11V220::CreateObject(CK_ATTRIBUTE* attributes, CK_ULONG count) {
    CK_OBJECT_HANDLE object = 0;
    const CK_RV rv = functions_->C_CreateObject(session_, attributes, count, &object);
    if (rv != CKR_OK) {
        LogPkcs11Error("CreateObject ERROR! Error code: %08lx", rv);
        return false;
    }
    return true;
}

namespace {

// Logs unusable input in the same form as a refusal by the module, although the module was not
// asked.
void ReportUnusableArgument() {
    LogPkcs11Error("CreateObject ERROR! Error code: %08lx", CKR_ARGUMENTS_BAD);
}

bool IsIssuerOrSerialNumber(CK_ATTRIBUTE_TYPE type) {
    return type == CKA_ISSUER || type == CKA_SERIAL_NUMBER;
}

bool HasIssuerOrSerialNumber(const std::vector<RawAttribute>& attributes) {
    return std::any_of(attributes.begin(), attributes.end(),
                       [](const RawAttribute& a) { return IsIssuerOrSerialNumber(a.type); });
}

// The two answers that can mean the module does not accept an attribute in the template. Other
// errors, such as a full token, would not go away by leaving attributes out, so they do not lead
// to a second try.
bool IsTemplateRefusal(CK_RV rv) {
    return rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_TEMPLATE_INCONSISTENT;
}

// Meant for codes that passed IsTemplateRefusal; any other code would be given the second name.
const char* RefusalName(CK_RV rv) {
    return rv == CKR_ATTRIBUTE_TYPE_INVALID ? "CKR_ATTRIBUTE_TYPE_INVALID"
                                            : "CKR_TEMPLATE_INCONSISTENT";
}

// Returns the first match, or null. The pointer goes into the vector, so it must not be used after
// something has been added to that vector.
const RawAttribute* FindAttribute(const std::vector<RawAttribute>& attributes,
                                  CK_ATTRIBUTE_TYPE type) {
    for (const RawAttribute& attribute : attributes) {
        if (attribute.type == type) return &attribute;
    }
    return nullptr;
}

bool IsCertificateTemplate(const std::vector<RawAttribute>& attributes) {
    const RawAttribute* objectClass = FindAttribute(attributes, CKA_CLASS);
    // The value is compared as bytes, so it must have both the width and the byte order of a
    // CK_ULONG here. A template without a class does not count as a certificate.
    return objectClass != nullptr && objectClass->value == UlongBytes(CKO_CERTIFICATE);
}

X509Ptr DecodeValue(const std::vector<RawAttribute>& attributes) {
    const RawAttribute* value = FindAttribute(attributes, CKA_VALUE);
    if (value == nullptr || value->value.empty()) return nullptr;
    // d2i_X509 moves the pointer it is given past what it has read, so it gets a copy.
    const unsigned char* cursor = value->value.data();
    X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(value->value.size())));
    // A failed decode leaves entries in OpenSSL's error queue, where a later, unrelated check
    // could take them for its own.
    ERR_clear_error();
    return certificate;
}

// The certificate's issuer name and serial number (DER), for each of the two the template
// does not already carry.
void AddIssuerAndSerialNumber(std::vector<RawAttribute>& attributes, X509* certificate) {
    if (FindAttribute(attributes, CKA_ISSUER) == nullptr) {
        ByteString issuer = EncodeDer(i2d_X509_NAME, X509_get_issuer_name(certificate));
        // An encoding that came out empty is left out and not sent as an empty attribute.
        if (!issuer.empty()) attributes.push_back({CKA_ISSUER, std::move(issuer)});
    }
    // A serial number that is already there stays as it is, even if it differs from the
    // certificate's.
    if (FindAttribute(attributes, CKA_SERIAL_NUMBER) == nullptr) {
        ByteString serial = EncodeDer(i2d_ASN1_INTEGER, X509_get0_serialNumber(certificate));
        if (!serial.empty()) attributes.push_back({CKA_SERIAL_NUMBER, std::move(serial)});
    }
}

}  // namespace

bool PKCS11V220::CreateCertificate(std::string_view idHex, std::string_view label,
                                   CK_ULONG category, X509* certificate) {
    // Callers of this form learn only whether it worked; WriteCertificate also gives the error
    // code and the handle.
    return WriteCertificate(idHex, label, category, certificate).Succeeded();
}

// Builds the full template from the certificate and passes it on to CreateCertificateObject. A
// malformed id, a null certificate or one that cannot be encoded gives CKR_ARGUMENTS_BAD without a
// call to the module; without a function list the result is a default CreatedObject.
CreatedObject PKCS11V220::WriteCertificate(std::string_view idHex, std::string_view label,
                                           CK_ULONG category, X509* certificate) {
    CreatedObject unusable;
    unusable.rv = CKR_ARGUMENTS_BAD;
    if (!CheckFunctionList()) return CreatedObject{};
    ByteString id;
    if (!HexToBytes(idHex, id)) return unusable;
    if (certificate == nullptr) return unusable;
    const ByteString subject = EncodeDer(i2d_X509_NAME, X509_get_subject_name(certificate));
    const ByteString value = CertificateDer(certificate);
    // Cryptoki requires both subject and value for an X.509 certificate object, so there is no
    // point in sending a template with either one empty.
    if (subject.empty() || value.empty()) {
        ReportUnusableArgument();
        return unusable;
    }
    std::vector<RawAttribute> attributes = {{CKA_TOKEN, BoolBytes(true)},
                                            {CKA_CLASS, UlongBytes(CKO_CERTIFICATE)},
                                            {CKA_CERTIFICATE_TYPE, UlongBytes(CKC_X_509)}};
    // Zero is Cryptoki's "unspecified" category and also the default, so leaving it out says the
    // same and spares modules that do not know the attribute.
    if (category != 0) attributes.push_back({CKA_CERTIFICATE_CATEGORY, UlongBytes(category)});
    attributes.push_back({CKA_LABEL, ByteString(label.begin(), label.end())});
    attributes.push_back({CKA_ID, std::move(id)});
    attributes.push_back({CKA_SUBJECT, subject});
    attributes.push_back({CKA_VALUE, value});
    // The template has neither attribute yet, so both are added here if they can be encoded.
    AddIssuerAndSerialNumber(attributes, certificate);
    return CreateCertificateObject(attributes);
}

// Tries the template as given and, if need be, once more without issuer and serial number. The
// result is that of the last try made.
CreatedObject PKCS11V220::CreateCertificateObject(const std::vector<RawAttribute>& attributes) {
    CreatedObject created = CreateObjectRv(attributes, false);
    if (created.Succeeded()) return created;
    // Kept because the second try overwrites created, while the warning has to name the code of
    // the first refusal.
    const CK_RV rv = created.rv;
    // Issuer and serial number are how NSS finds a token's certificate, but a module may
    // not know them: the certificate without them is still better than none.
    if (IsTemplateRefusal(rv) && HasIssuerOrSerialNumber(attributes)) {
        // Reached only if the template held at least one of the two attributes; otherwise the
        // second try would send the very same template again.
        created = CreateObjectRv(attributes, true);
        if (created.Succeeded()) {
            const std::unique_ptr<TokenInfo> token = GetTokenInfo();
            LogPkcs11Warning(
                "The token \"%s\" refused a certificate's issuer and serial number (%s, error "
                "code %08lx); the certificate was written without them, and programs that find "
                "a token's certificates by issuer and serial number (NSS) may not see it",
                token ? token->label.c_str() : "", RefusalName(rv), rv);
            return created;
        }
    }
    // After a second try this is the code of that try, otherwise that of the first.
    LogPkcs11Error("CreateObject ERROR! Error code: %08lx", created.rv);
    return created;
}

// Copies the attributes into a fresh template, skipping issuer and serial number on request, and
// logs nothing: the caller decides whether a refusal is an error or a reason to try again.
CreatedObject PKCS11V220::CreateObjectRv(const std::vector<RawAttribute>& attributes,
                                         bool withoutIssuerAndSerialNumber) {
    AttributeTemplate copied;
    for (const RawAttribute& attribute : attributes) {
        if (withoutIssuerAndSerialNumber && IsIssuerOrSerialNumber(attribute.type)) continue;
        copied.AddBytes(attribute.type, attribute.value);
    }
    CreatedObject created;
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    created.rv = functions_->C_CreateObject(session_, copied.data(), copied.size(), &object);
    // The handle is taken over only on success, so that whatever a failing module wrote there is
    // not used.
    if (created.Succeeded()) created.handle = object;
    return created;
}

// Each key kind that can be written returns from inside the switch. A break means that the key's
// parts could not be read or that its kind is not supported, and leads to the shared report at the
// end.
bool PKCS11V220::CreatePublicKey(std::string_view idHex, std::string_view label, EVP_PKEY* key) {
    if (!CheckFunctionList()) return false;
    ByteString id;
    if (!HexToBytes(idHex, id)) return false;
    AttributeTemplate attributes;
    attributes.AddBool(CKA_TOKEN, true);
    attributes.AddBool(CKA_PRIVATE, false);
    attributes.AddUlong(CKA_CLASS, CKO_PUBLIC_KEY);
    switch (GetKeyKind(key)) {
        case KeyKind::Rsa: {
            ByteString modulus, exponent;
            if (!GetRsaPublicParts(key, modulus, exponent)) break;
            attributes.AddUlong(CKA_KEY_TYPE, CKK_RSA);
            attributes.AddText(CKA_LABEL, label);
            attributes.AddBytes(CKA_ID, id);
            attributes.AddBool(CKA_ENCRYPT, true);
            attributes.AddBool(CKA_VERIFY, true);
            attributes.AddBool(CKA_WRAP, true);
            attributes.AddBytes(CKA_MODULUS, modulus);
            attributes.AddBytes(CKA_PUBLIC_EXPONENT, exponent);
            return CreateObject(attributes.data(), attributes.size());
        }
        case KeyKind::Ec: {
            ByteString parameters, point;
            // CKA_EC_POINT holds the point wrapped in a DER OCTET STRING, not the bare point. An
            // uncompressed P-256 point of 65 bytes becomes 67, with the bytes 04 41 in front.
            if (!GetEcParameters(key, parameters) || !GetEcPointOctetString(key, point)) break;
            attributes.AddUlong(CKA_KEY_TYPE, CKK_EC);
            attributes.AddText(CKA_LABEL, label);
            attributes.AddBytes(CKA_ID, id);
            attributes.AddBool(CKA_ENCRYPT, true);
            attributes.AddBool(CKA_VERIFY, true);
            attributes.AddBool(CKA_WRAP, true);
            attributes.AddBytes(CKA_EC_PARAMS, parameters);
            attributes.AddBytes(CKA_EC_POINT, point);
            return CreateObject(attributes.data(), attributes.size());
        }
        case KeyKind::Other:
            break;
    }
    ReportUnusableArgument();
    return false;
}

// Works like CreatePublicKey, with the same shared report for keys it cannot use, but the object
// is private and carries the secret parts.
bool PKCS11V220::CreatePrivateKey(std::string_view idHex, std::string_view label, EVP_PKEY* key) {
    if (!CheckFunctionList()) return false;
    ByteString id;
    if (!HexToBytes(idHex, id)) return false;
    AttributeTemplate attributes;
    attributes.AddBool(CKA_TOKEN, true);
    attributes.AddBool(CKA_PRIVATE, true);
    attributes.AddUlong(CKA_CLASS, CKO_PRIVATE_KEY);
    switch (GetKeyKind(key)) {
        case KeyKind::Rsa: {
            RsaPrivateParts parts;
            if (!GetRsaPrivateParts(key, parts)) break;
            attributes.AddUlong(CKA_KEY_TYPE, CKK_RSA);
            attributes.AddText(CKA_LABEL, label);
            attributes.AddBytes(CKA_ID, id);
            attributes.AddBool(CKA_DECRYPT, true);
            attributes.AddBool(CKA_SIGN, true);
            attributes.AddBool(CKA_UNWRAP, true);
            attributes.AddBytes(CKA_MODULUS, parts.modulus);
            attributes.AddBytes(CKA_PUBLIC_EXPONENT, parts.publicExponent);
            attributes.AddBytes(CKA_PRIVATE_EXPONENT, parts.privateExponent);
            // The primes, reduced exponents and coefficient let a token compute by the Chinese
            // remainder theorem. With primes 11 and 3 and private exponent 7, exponent 1 is 7 mod
            // 10 = 7, exponent 2 is 7 mod 2 = 1, and the coefficient is 4, since 3 * 4 mod 11 = 1.
            attributes.AddBytes(CKA_PRIME_1, parts.prime1);
            attributes.AddBytes(CKA_PRIME_2, parts.prime2);
            attributes.AddBytes(CKA_EXPONENT_1, parts.exponent1);
            attributes.AddBytes(CKA_EXPONENT_2, parts.exponent2);
            attributes.AddBytes(CKA_COEFFICIENT, parts.coefficient);
            return CreateObject(attributes.data(), attributes.size());
        }
        case KeyKind::Ec: {
            ByteString parameters;
            SecretString value;
            // The private value is fetched only if the parameters could be read.
            const bool complete = GetEcParameters(key, parameters) && GetEcPrivateValue(key, value);
            if (complete) {
                attributes.AddUlong(CKA_KEY_TYPE, CKK_EC);
                attributes.AddText(CKA_LABEL, label);
                attributes.AddBytes(CKA_ID, id);
                attributes.AddBool(CKA_DECRYPT, true);
                attributes.AddBool(CKA_SIGN, true);
                attributes.AddBool(CKA_UNWRAP, true);
                attributes.AddBytes(CKA_EC_PARAMS, parameters);
                // For an EC private key CKA_VALUE is the secret number itself; the curve it
                // belongs to stands only in CKA_EC_PARAMS.
                attributes.AddBytes(CKA_VALUE, value);
            }
            if (!complete) break;
            return CreateObject(attributes.data(), attributes.size());
        }
        case KeyKind::Other:
            break;
    }
    ReportUnusableArgument();
    return false;
}

// Writes a data object; isPrivate decides whether it can be seen only after login. A null value is
// stored as an empty one, whatever length comes with it.
bool PKCS11V220::CreateData(bool isPrivate, std::string_view label, std::string_view application,
                            const unsigned char* value, CK_ULONG valueLength) {
    if (!CheckFunctionList()) return false;
    AttributeTemplate attributes;
    attributes.AddBool(CKA_TOKEN, true);
    attributes.AddBool(CKA_PRIVATE, isPrivate);
    attributes.AddUlong(CKA_CLASS, CKO_DATA);
    attributes.AddText(CKA_LABEL, label);
    attributes.AddText(CKA_APPLICATION, application);
    attributes.AddBytes(CKA_VALUE, value, value != nullptr ? valueLength : 0);
    return CreateObject(attributes.data(), attributes.size());
}

// Writes an object from ready-made attributes. Certificates are completed and get the second try
// of CreateCertificateObject; everything else goes to the module unchanged.
bool PKCS11V220::CreateObjectWithAttributes(const std::vector<RawAttribute>& attributes) {
    if (!CheckFunctionList()) return false;
    if (!IsCertificateTemplate(attributes)) {
        AttributeTemplate copied;
        for (const RawAttribute& attribute : attributes)
            copied.AddBytes(attribute.type, attribute.value);
        return CreateObject(copied.data(), copied.size());
    }
    // A certificate written back gets what a new one gets, whatever the old object lacked.
    std::vector<RawAttribute> completed = attributes;
    // If the value is absent or does not decode, the template is sent as it came and the module
    // judges it.
    const X509Ptr certificate = DecodeValue(completed);
    if (certificate) AddIssuerAndSerialNumber(completed, certificate.get());
    return CreateCertificateObject(completed).Succeeded();
}

// Gives the handles of the objects that match all the attributes; an empty list of attributes
// matches every object the session can see. An empty result means no match, nullopt that the
// search failed.
std::optional<std::vector<CK_OBJECT_HANDLE>> PKCS11V220::FindObjects(
    const std::vector<RawAttribute>& attributes) {
    if (!CheckFunctionList()) return std::nullopt;
    AttributeTemplate search;
    for (const RawAttribute& attribute : attributes)
        search.AddBytes(attribute.type, attribute.value);
    if (functions_->C_FindObjectsInit(session_, search.data(), search.size()) != CKR_OK) {
        return std::nullopt;
    }
    // A module that never says "no more" must not keep the search going for ever.
    constexpr size_t kMaxObjects = 100000;
    std::vector<CK_OBJECT_HANDLE> found;
    bool failed = false;
    // At the limit the loop simply ends, and the handles found so far are returned as a normal
    // result.
    while (found.size() < kMaxObjects) {
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        CK_ULONG count = 0;
        if (functions_->C_FindObjects(session_, &object, 1, &count) != CKR_OK) {
            failed = true;
            // Only leaves the loop, since the search still has to be ended.
            break;
        }
        if (count == 0) break;
        found.push_back(object);
    }
    // C_FindObjectsFinal stands first in the condition so that it also runs when the search
    // failed; with the operands swapped, || would skip it and leave the search open.
    if (functions_->C_FindObjectsFinal(session_) != CKR_OK || failed) return std::nullopt;
    return found;
}

// Reads several attributes of one object in a single request list built in the order of `types`.
// Any answer other than CKR_OK makes the whole result nullopt.
std::optional<std::vector<ByteString>> PKCS11V220::GetAttributeValues(
    CK_OBJECT_HANDLE object, const std::vector<CK_ATTRIBUTE_TYPE>& types) {
    if (!CheckFunctionList()) return std::nullopt;
    std::vector<AttributeRequest> requests;
    for (CK_ATTRIBUTE_TYPE type : types) requests.push_back({type});
    std::vector<ByteString> values;
    try {
        if (ReadAttributes(functions_, session_, object, requests, values) != CKR_OK) {
            return std::nullopt;
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    return values;
}

// Asks for the length, allocates that much, then reads the value. Null means that it could not be
// read; an attribute that exists but is empty gives an empty ByteString.
std::unique_ptr<ByteString> PKCS11V220::GetAttributeValue(CK_OBJECT_HANDLE object,
                                                          CK_ATTRIBUTE_TYPE type) {
    if (!CheckFunctionList()) return nullptr;
    CK_ATTRIBUTE attribute{type, nullptr, 0};
    if (functions_->C_GetAttributeValue(session_, object, &attribute, 1) != CKR_OK) return nullptr;
    // This marker is the largest CK_ULONG, not a length, and must not reach the allocation.
    if (attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION) return nullptr;
    std::unique_ptr<ByteString> value;
    try {
        value = std::make_unique<ByteString>(attribute.ulValueLen);
    } catch (const std::exception&) {  // a length too large to allocate
        return nullptr;
    }
    // For an empty value this makes the second call another length query. If the value has grown
    // to 4 bytes in between, the check below sees 4 > 0 and returns null.
    attribute.pValue = value->empty() ? nullptr : value->data();
    if (functions_->C_GetAttributeValue(session_, object, &attribute, 1) != CKR_OK) return nullptr;
    if (attribute.ulValueLen > value->size()) return nullptr;
    // The second answer may be shorter: with 100 bytes announced and 96 written, the last four are
    // cut off.
    value->resize(attribute.ulValueLen);
    return value;
}
