/*
 * Turns a declarative CertOptions into a signed X.509 certificate through OpenSSL, and converts
 * keys and certificates to and from PEM, DER and files. MakeCertificate drives the work: it
 * resolves the two keys, sets serial, names, times and public key, adds the extensions through the
 * Add... helpers, and signs last because the signature covers everything set before it. Failed
 * OpenSSL calls mostly go through Check to Fail, which throws, and the smart pointers then release
 * what was half built. The shared state is the key pool in GetTestKey, guarded by a mutex and
 * backed by PEM files that outlive the process.
 */
#include "support/CertFactory.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "certs/DerEncoding.h"

namespace TestSupport {
namespace {

[[noreturn]] void Fail(const std::string& what) {
    // Takes the oldest queued error, usually the closest to the cause. The rest of the queue is
    // emptied below, so that a later failure does not report leftovers of this one.
    const unsigned long code = ERR_get_error();
    std::string text = "certificate factory: " + what;
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += " (" + std::string(buffer) + ")";
    }
    ERR_clear_error();
    throw std::runtime_error(text);
}

// Hands the pointer back so that a call can be checked inside an initialiser. Ownership is not
// touched: the caller still has to wrap or free the result.
template <typename T>
T* Check(T* pointer, const std::string& what) {
    if (pointer == nullptr) Fail(what);
    return pointer;
}

// Zero and negative results both count as failure, since OpenSSL uses either. Calls that return a
// size or a type on success, such as X509_sign and ASN1_mbstring_copy, pass because those are
// positive.
void Check(int result, const std::string& what) {
    if (result <= 0) Fail(what);
}

struct Asn1ObjectDeleter {
    void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); }
};
using Asn1ObjectPtr = std::unique_ptr<ASN1_OBJECT, Asn1ObjectDeleter>;

// Serves bit strings, octet strings and times too, as OpenSSL declares them all as the same
// ASN1_STRING structure.
struct Asn1StringDeleter {
    void operator()(ASN1_STRING* s) const { ASN1_STRING_free(s); }
};
using Asn1StringPtr = std::unique_ptr<ASN1_STRING, Asn1StringDeleter>;

struct X509NameDeleter {
    void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using X509NamePtr = std::unique_ptr<X509_NAME, X509NameDeleter>;

Asn1ObjectPtr ObjectFromText(const std::string& text) {
    // no_name = 0: short names ("CN", "codeSigning") and dotted forms are both accepted.
    return Asn1ObjectPtr(Check(OBJ_txt2obj(text.c_str(), 0), "unknown object identifier " + text));
}

// --- a minimal DER writer for the qcStatements value ---

using Bytes = std::vector<unsigned char>;

// Writes tag, length and content in DER. A length below 128 takes one octet; a longer one takes a
// count octet and then the digits, so 300 bytes of content give 82 01 2C.
Bytes Tlv(unsigned char tag, const Bytes& content) {
    Bytes out{tag};
    const size_t length = content.size();
    if (length < 0x80) {
        out.push_back(static_cast<unsigned char>(length));
    } else {
        Bytes digits;
        // Takes the lowest byte first and inserts it in front, which leaves the digits big-endian
        // without leading zeros, the shortest form DER demands.
        for (size_t rest = length; rest != 0; rest >>= 8) {
            digits.insert(digits.begin(), static_cast<unsigned char>(rest & 0xFF));
        }
        out.push_back(static_cast<unsigned char>(0x80 | digits.size()));
        out.insert(out.end(), digits.begin(), digits.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// The result includes its own tag and length, so callers can append it directly to the body of a
// SEQUENCE.
Bytes ObjectDer(const std::string& dotted) {
    Asn1ObjectPtr object = ObjectFromText(dotted);
    const int length = i2d_ASN1_OBJECT(object.get(), nullptr);
    Check(length, "encode object identifier");
    Bytes der(static_cast<size_t>(length));
    // The first i2d call only measured; this one writes and moves the pointer it is given past the
    // output, hence a separate cursor.
    unsigned char* cursor = der.data();
    i2d_ASN1_OBJECT(object.get(), &cursor);
    return der;
}

// Each statement becomes a SEQUENCE of its id and optional info, and all of them sit in one outer
// SEQUENCE. An empty list gives 30 00.
Bytes QcStatementsDer(const std::vector<QcStatement>& statements) {
    constexpr unsigned char kSequence = 0x30;
    Bytes all;
    for (const QcStatement& statement : statements) {
        Bytes body = ObjectDer(statement.id);
        // The raw bytes win when both kinds of info are set.
        if (statement.rawInfoDer) {
            body.insert(body.end(), statement.rawInfoDer->begin(), statement.rawInfoDer->end());
        } else if (statement.qcTypes) {
            // A list that is set but empty still writes an empty SEQUENCE here, unlike an unset
            // one, which writes no info at all.
            Bytes types;
            for (const std::string& type : *statement.qcTypes) {
                Bytes one = ObjectDer(type);
                types.insert(types.end(), one.begin(), one.end());
            }
            Bytes info = Tlv(kSequence, types);
            body.insert(body.end(), info.begin(), info.end());
        }
        Bytes one = Tlv(kSequence, body);
        all.insert(all.end(), one.begin(), one.end());
    }
    return Tlv(kSequence, all);
}

// AuthorityInfoAccess: a SEQUENCE of (accessMethod, accessLocation), one caIssuers description
// per address. The address bytes go in
// as given, so a test can also name what no real authority would publish.
Bytes CaIssuersAccessDer(const std::vector<std::string>& uris) {
    constexpr unsigned char kSequence = 0x30;
    constexpr unsigned char kUniformResourceIdentifier = 0x86;  // GeneralName [6] IA5String
    Bytes all;
    for (const std::string& uri : uris) {
        Bytes body = ObjectDer(Oid::kCaIssuers);
        // Copies by the string's size, so a zero byte inside the address neither ends nor shortens
        // it.
        const Bytes location = Tlv(kUniformResourceIdentifier, Bytes(uri.begin(), uri.end()));
        body.insert(body.end(), location.begin(), location.end());
        const Bytes one = Tlv(kSequence, body);
        all.insert(all.end(), one.begin(), one.end());
    }
    return Tlv(kSequence, all);
}

// --- names ---

X509NamePtr BuildName(const Name& name) {
    X509NamePtr result(Check(X509_NAME_new(), "X509_NAME_new"));
    for (const NameEntry& entry : name) {
        Asn1ObjectPtr object = ObjectFromText(entry.field);
        const auto* bytes = reinterpret_cast<const unsigned char*>(entry.value.data());
        const int length = static_cast<int>(entry.value.size());
        // With a plain ASN.1 type OpenSSL stores the bytes as they are, so the value may be
        // malformed for the type it claims.
        if (entry.raw) {
            // Position -1 appends and set 0 opens a new relative name, so entries keep their order
            // and repeated fields stay separate.
            Check(X509_NAME_add_entry_by_OBJ(result.get(), object.get(), entry.type, bytes, length,
                                             -1, 0),
                  "add raw name entry " + entry.field);
            continue;
        }
        ASN1_STRING* converted = nullptr;
        // The mask allows just the one requested type, so the text is converted to it or the call
        // fails when a character does not fit. For example, "é" as a BMPString becomes the two
        // bytes 00 E9.
        Check(
            ASN1_mbstring_copy(&converted, bytes, length, MBSTRING_UTF8, ASN1_tag2bit(entry.type)),
            "convert name value '" + entry.value + "'");
        // The name keeps its own copy of the bytes, so the converted string is freed at the end of
        // each round, also when the next check throws.
        Asn1StringPtr holder(converted);
        Check(X509_NAME_add_entry_by_OBJ(result.get(), object.get(), converted->type,
                                         converted->data, converted->length, -1, 0),
              "add name entry " + entry.field);
    }
    return result;
}

// --- times ---

Asn1StringPtr BuildTime(const TimeSpec& requested, time_t now) {
    using Encoding = TimeSpec::Encoding;
    // Exact text is stored without parsing. With Auto the length decides the type: the 13
    // characters of "250101000000Z" make a UTCTime, any other length a GeneralizedTime.
    if (requested.text) {
        int type = V_ASN1_GENERALIZEDTIME;
        if (requested.encoding == Encoding::UtcTime ||
            (requested.encoding == Encoding::Auto && requested.text->size() == 13)) {
            type = V_ASN1_UTCTIME;
        }
        Asn1StringPtr time(Check(ASN1_STRING_type_new(type), "ASN1_STRING_type_new"));
        Check(ASN1_STRING_set(time.get(), requested.text->data(),
                              static_cast<int>(requested.text->size())),
              "set time text");
        return time;
    }
    // An absolute time ignores both the offset and `now`.
    const time_t when = requested.absolute ? *requested.absolute : now + requested.offsetSeconds;
    ASN1_STRING* time = nullptr;
    switch (requested.encoding) {
        case Encoding::Auto:
            time = ASN1_TIME_adj(nullptr, when, 0, 0);
            break;
        case Encoding::UtcTime:
            // UTCTime has two-digit years covering 1950 to 2049; a moment outside them yields
            // null, and the check after the switch throws.
            time = ASN1_UTCTIME_adj(nullptr, when, 0, 0);
            break;
        case Encoding::GeneralizedTime:
            time = ASN1_GENERALIZEDTIME_adj(nullptr, when, 0, 0);
            break;
    }
    return Asn1StringPtr(Check(time, "encode time"));
}

// --- extensions ---

void AddKeyUsage(X509* certificate, unsigned bits, bool critical) {
    Asn1StringPtr bitString(Check(ASN1_BIT_STRING_new(), "ASN1_BIT_STRING_new"));
    // RFC 5280 bit n: bits 0..7 are the first octet from its top bit down, bit 8 (decipherOnly)
    // is the top bit of the second octet.
    for (int n = 0; n <= 8; ++n) {
        // Maps bit number to mask: n = 0 tests 0x80 and n = 5 tests 0x04 (keyCertSign). Bits 0x06
        // therefore set numbers 5 and 6. With no bits set, the extension is still added, with an
        // empty bit string.
        const unsigned mask = n < 8 ? (0x80u >> n) : KeyUsage::kDecipherOnly;
        if (bits & mask) Check(ASN1_BIT_STRING_set_bit(bitString.get(), n, 1), "set key usage");
    }
    // The value is encoded into the certificate, so the bit string stays ours to free.
    // X509V3_ADD_DEFAULT makes the call fail if the certificate already has this extension.
    Check(X509_add1_ext_i2d(certificate, NID_key_usage, bitString.get(), critical ? 1 : 0,
                            X509V3_ADD_DEFAULT),
          "add keyUsage");
}

void AddExtendedKeyUsage(X509* certificate, const std::vector<std::string>& oids) {
    // Frees the objects along with the stack, since the stack owns what was pushed onto it.
    struct StackDeleter {
        void operator()(EXTENDED_KEY_USAGE* s) const {
            sk_ASN1_OBJECT_pop_free(s, ASN1_OBJECT_free);
        }
    };
    std::unique_ptr<EXTENDED_KEY_USAGE, StackDeleter> usages(
        Check(sk_ASN1_OBJECT_new_null(), "sk_ASN1_OBJECT_new_null"));
    for (const std::string& oid : oids) {
        Asn1ObjectPtr object = ObjectFromText(oid);
        Check(sk_ASN1_OBJECT_push(usages.get(), object.get()), "push extended key usage");
        // Ownership is given up only after the push succeeded. Releasing earlier would leak the
        // object when the push fails; not releasing would free it twice.
        object.release();
    }
    Check(X509_add1_ext_i2d(certificate, NID_ext_key_usage, usages.get(), 0, X509V3_ADD_DEFAULT),
          "add extendedKeyUsage");
}

void AddBasicConstraints(X509* certificate, bool ca, std::optional<long> pathLength) {
    std::unique_ptr<BASIC_CONSTRAINTS, decltype(&BASIC_CONSTRAINTS_free)> constraints(
        Check(BASIC_CONSTRAINTS_new(), "BASIC_CONSTRAINTS_new"), BASIC_CONSTRAINTS_free);
    // DER encodes TRUE as 0xFF.
    constraints->ca = ca ? 0xFF : 0;
    if (pathLength) {
        // The integer belongs to the structure from here on and is freed with it, so it gets no
        // smart pointer of its own.
        constraints->pathlen = Check(ASN1_INTEGER_new(), "ASN1_INTEGER_new");
        Check(ASN1_INTEGER_set(constraints->pathlen, *pathLength), "set path length");
    }
    Check(X509_add1_ext_i2d(certificate, NID_basic_constraints, constraints.get(), 1,
                            X509V3_ADD_DEFAULT),
          "add basicConstraints");
}

// SHA-1 over the certificate's public key bits, 20 bytes. The certificate must already have its
// public key. Subject and authority identifiers both come from here, so a child's authority
// identifier equals its issuer's subject identifier when both were made this way.
Bytes KeyIdentifierOf(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    Check(X509_pubkey_digest(certificate, EVP_sha1(), digest, &length), "key digest");
    return Bytes(digest, digest + length);
}

void AddOctetStringExtension(X509* certificate, int nid, const Bytes& value) {
    Asn1StringPtr octets(Check(ASN1_OCTET_STRING_new(), "ASN1_OCTET_STRING_new"));
    Check(ASN1_OCTET_STRING_set(octets.get(), value.data(), static_cast<int>(value.size())),
          "set octets");
    Check(X509_add1_ext_i2d(certificate, nid, octets.get(), 0, X509V3_ADD_DEFAULT),
          "add key identifier");
}

void AddAuthorityKeyIdentifier(X509* certificate, const Bytes& keyId) {
    std::unique_ptr<AUTHORITY_KEYID, decltype(&AUTHORITY_KEYID_free)> authority(
        Check(AUTHORITY_KEYID_new(), "AUTHORITY_KEYID_new"), AUTHORITY_KEYID_free);
    // Only the key identifier is filled in; the optional issuer name and serial stay null and are
    // left out of the encoding. The structure owns this string.
    authority->keyid = Check(ASN1_OCTET_STRING_new(), "ASN1_OCTET_STRING_new");
    Check(ASN1_OCTET_STRING_set(authority->keyid, keyId.data(), static_cast<int>(keyId.size())),
          "set authority key id");
    Check(X509_add1_ext_i2d(certificate, NID_authority_key_identifier, authority.get(), 0,
                            X509V3_ADD_DEFAULT),
          "add authorityKeyIdentifier");
}

void AddRawExtension(X509* certificate, const std::string& oid, const Bytes& valueDer,
                     bool critical) {
    // The value is wrapped in the OCTET STRING without being parsed, so malformed content is
    // accepted.
    Asn1ObjectPtr object = ObjectFromText(oid);
    Asn1StringPtr octets(Check(ASN1_OCTET_STRING_new(), "ASN1_OCTET_STRING_new"));
    Check(ASN1_OCTET_STRING_set(octets.get(), valueDer.data(), static_cast<int>(valueDer.size())),
          "set extension value");
    std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> extension(
        Check(X509_EXTENSION_create_by_OBJ(nullptr, object.get(), critical ? 1 : 0, octets.get()),
              "create extension " + oid),
        X509_EXTENSION_free);
    // Adds a copy at the end, so the local extension is still freed here. Unlike
    // X509_add1_ext_i2d, this call does not refuse an OID that is already present.
    Check(X509_add_ext(certificate, extension.get(), -1), "add extension " + oid);
}

uint64_t RandomSerial() {
    uint64_t serial = 0;
    while (serial == 0) {
        Check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial), "RAND_bytes");
        // Clearing the top bit keeps the number within eight DER content octets, since a set top
        // bit would need a leading zero octet to stay positive. A zero result is drawn again.
        serial &= 0x7FFFFFFFFFFFFFFFull;
    }
    return serial;
}

// --- the key pool ---

std::filesystem::path KeyCacheFolder() {
#ifdef CERTREFRESH_BINARY_DIR
    return std::filesystem::path(CERTREFRESH_BINARY_DIR) / "test-keys";
#else
    return std::filesystem::temp_directory_path() / "certrefresh-test-keys";
#endif
}

EvpPkeyPtr ReadKeyFile(const std::filesystem::path& path) {
    BioPtr bio(BIO_new_file(path.c_str(), "rb"));
    // A file that is absent or unreadable is an ordinary cache miss: null tells GetTestKey to
    // generate the key. The error queue is cleared so that a later Fail does not report this miss.
    if (!bio) {
        ERR_clear_error();
        return nullptr;
    }
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    return key;
}

// Writes beside the final name and renames, so that parallel test processes never see a
// half-written file.
void WriteKeyFileAtomically(const std::filesystem::path& path, EVP_PKEY* key) {
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    // mkstemp replaces the six X's in place with a unique suffix. Staying in the same folder keeps
    // the rename within one file system, where it replaces the target in a single step.
    std::string temporary = path.string() + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) return;  // the cache is only an optimisation
    // Only the unique name was needed; WriteFile opens the file again by path.
    close(fd);
    try {
        WriteFile(temporary, PrivateKeyToPem(key));
        std::filesystem::rename(temporary, path, ignored);
    } catch (const std::exception&) {
    }
    // Clears the leftover when writing or renaming failed. After a successful rename the temporary
    // name no longer exists and this does nothing.
    std::filesystem::remove(temporary, ignored);
}

}  // namespace

EvpPkeyPtr GenerateKey(KeyType type) {
    EVP_PKEY* key = type == KeyType::Rsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    return EvpPkeyPtr(Check(key, "generate key"));
}

// Looks in memory first, then in the cache folder, and generates only when both miss. The lock is
// held throughout, so a second thread asking for the same key waits instead of making another.
EVP_PKEY* GetTestKey(KeyType type, size_t index) {
    static std::mutex mutex;
    static std::map<std::pair<KeyType, size_t>, EvpPkeyPtr> pool;
    std::lock_guard<std::mutex> lock(mutex);
    // Creates an empty slot on first use. Map nodes do not move when others are added, so the
    // reference holds; if generation throws, the slot stays null and the next call tries again.
    EvpPkeyPtr& slot = pool[{type, index}];
    if (slot) return slot.get();

    // For example, (EcP256, 3) is kept as ecp256-3.pem.
    const std::filesystem::path file =
        KeyCacheFolder() /
        ((type == KeyType::Rsa2048 ? "rsa2048-" : "ecp256-") + std::to_string(index) + ".pem");
    slot = ReadKeyFile(file);
    if (!slot) {
        slot = GenerateKey(type);
        WriteKeyFileAtomically(file, slot.get());
    }
    return slot.get();
}

EvpPkeyPtr ShareKey(EVP_PKEY* key) {
    // The count is raised before the pointer is wrapped, so destroying the result drops only this
    // new reference and not the pool's.
    Check(EVP_PKEY_up_ref(key), "EVP_PKEY_up_ref");
    return EvpPkeyPtr(key);
}

EvpPkeyPtr CompressedPointCopy(EVP_PKEY* ecKey) {
    // The point format is a setting of the key object itself. Changing a pooled key would alter
    // the encoding for every other user of it, so a duplicate is changed instead.
    EvpPkeyPtr copy(Check(EVP_PKEY_dup(ecKey), "EVP_PKEY_dup"));
    Check(EVP_PKEY_set_utf8_string_param(copy.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                         "compressed"),
          "EVP_PKEY_set_utf8_string_param");
    return copy;
}

Name CommonNames(std::vector<std::string> commonNames) {
    Name name;
    for (std::string& value : commonNames) name.push_back({"CN", std::move(value)});
    return name;
}

time_t UtcTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    // struct tm counts years from 1900 and months from 0: March 2024 becomes 124 and 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // Reads the fields as UTC whatever the local time zone, and normalises values out of range, so
    // 32 January becomes 1 February.
    return timegm(&tm);
}

TimeSpec TimeSpec::SecondsFromNow(int64_t seconds, Encoding encoding) {
    TimeSpec requested;
    requested.offsetSeconds = seconds;
    requested.encoding = encoding;
    return requested;
}

TimeSpec TimeSpec::DaysFromNow(int64_t days, Encoding encoding) {
    return SecondsFromNow(days * 86400, encoding);
}

TimeSpec TimeSpec::At(time_t when, Encoding encoding) {
    TimeSpec requested;
    requested.absolute = when;
    requested.encoding = encoding;
    return requested;
}

TimeSpec TimeSpec::AtUtc(int year, int month, int day, int hour, int minute, int second,
                         Encoding encoding) {
    return At(UtcTime(year, month, day, hour, minute, second), encoding);
}

// The text is not compared with the encoding: BuildTime labels the bytes with the requested type
// even if their form does not match it.
TimeSpec TimeSpec::Text(std::string encoded, Encoding encoding) {
    TimeSpec requested;
    requested.text = std::move(encoded);
    requested.encoding = encoding;
    return requested;
}

X509Ptr MakeCertificate(const CertOptions& options) {
    EVP_PKEY* key = options.key != nullptr ? options.key : GetTestKey(KeyType::Rsa2048, 0);
    // The signing key comes only from issuerKey. An issuerCertificate without it supplies the name
    // and key identifier, while the certified key still signs.
    EVP_PKEY* signer = options.issuerKey != nullptr ? options.issuerKey : key;

    X509Ptr certificate(Check(X509_new(), "X509_new"));
    X509* x = certificate.get();
    // Any version other than 1 is made version 3.
    Check(X509_set_version(x, options.version == 1 ? X509_VERSION_1 : X509_VERSION_3),
          "set version");

    std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> serial(
        Check(ASN1_INTEGER_new(), "ASN1_INTEGER_new"), ASN1_INTEGER_free);
    Check(ASN1_INTEGER_set_uint64(serial.get(),
                                  options.serial != 0 ? options.serial : RandomSerial()),
          "set serial");
    Check(X509_set_serialNumber(x, serial.get()), "X509_set_serialNumber");

    X509NamePtr subject = BuildName(options.subject);
    Check(X509_set_subject_name(x, subject.get()), "X509_set_subject_name");
    // An explicit issuer name wins over the issuer certificate's subject, so a test can give a
    // name that does not match while the authority key identifier still comes from that
    // certificate.
    if (options.issuer) {
        X509NamePtr issuer = BuildName(*options.issuer);
        Check(X509_set_issuer_name(x, issuer.get()), "X509_set_issuer_name");
    } else if (options.issuerCertificate != nullptr) {
        Check(X509_set_issuer_name(x, X509_get_subject_name(options.issuerCertificate)),
              "X509_set_issuer_name");
    } else {
        Check(X509_set_issuer_name(x, subject.get()), "X509_set_issuer_name");
    }

    // One clock reading serves both ends, so the period is exact: the default offsets of -1 and
    // 365 days always span 366 days.
    const time_t now = time(nullptr);
    Check(X509_set1_notBefore(x, BuildTime(options.notBefore, now).get()), "set notBefore");
    Check(X509_set1_notAfter(x, BuildTime(options.notAfter, now).get()), "set notAfter");
    // Must come before the extensions, because KeyIdentifierOf(x) hashes the key set here.
    Check(X509_set_pubkey(x, key), "X509_set_pubkey");

    // For version 1 all extension options are silently ignored.
    if (options.version != 1) {
        // A pathLength without basicConstraintsCa has no extension to go into and is dropped.
        if (options.basicConstraintsCa) {
            AddBasicConstraints(x, *options.basicConstraintsCa, options.pathLength);
        }
        if (options.keyUsage) AddKeyUsage(x, *options.keyUsage, options.keyUsageCritical);
        if (options.extendedKeyUsage) AddExtendedKeyUsage(x, *options.extendedKeyUsage);
        if (options.subjectKeyIdentifier) {
            AddOctetStringExtension(x, NID_subject_key_identifier, KeyIdentifierOf(x));
        }
        if (options.authorityKeyIdentifier) {
            AddAuthorityKeyIdentifier(
                x, KeyIdentifierOf(options.issuerCertificate != nullptr ? options.issuerCertificate
                                                                        : x));
        }
        if (options.qcStatements) {
            AddRawExtension(x, Oid::kQcStatements, QcStatementsDer(*options.qcStatements), false);
        }
        if (!options.caIssuersUris.empty()) {
            AddRawExtension(x, Oid::kAuthorityInfoAccess, CaIssuersAccessDer(options.caIssuersUris),
                            false);
        }
        // Goes through AddRawExtension, so an entry may repeat an OID added above and the
        // certificate then carries both.
        for (const RawExtension& extension : options.extraExtensions) {
            AddRawExtension(x, extension.oid, extension.valueDer, extension.critical);
        }
    }

    // Ed25519 and Ed448 do their own hashing, and OpenSSL refuses to sign with them when a digest
    // is named.
    const bool digestless =
        EVP_PKEY_get_id(signer) == EVP_PKEY_ED25519 || EVP_PKEY_get_id(signer) == EVP_PKEY_ED448;
    // Nothing covered by the signature may change after this, or it no longer verifies.
    Check(X509_sign(x, signer, digestless ? nullptr : options.digest), "X509_sign");
    // Purpose -1 tests no purpose and just parses the extensions into the certificate's cache. The
    // result is ignored because deliberately malformed extensions are valid output here, and the
    // errors they queue are cleared next.
    X509_check_purpose(x, -1, 0);
    ERR_clear_error();
    return certificate;
}

// Without the issuer arguments this makes a self-signed root. For an intermediate pass both: the
// certificate names the issuer and the key signs. No path length is set, so the chain below is not
// limited.
X509Ptr MakeCaCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuerCertificate,
                          EVP_PKEY* issuerKey) {
    CertOptions options;
    options.key = key;
    options.subject = CommonNames({commonName});
    options.issuerCertificate = issuerCertificate;
    options.issuerKey = issuerKey;
    options.basicConstraintsCa = true;
    options.keyUsage = KeyUsage::kKeyCertSign | KeyUsage::kCrlSign;
    options.subjectKeyIdentifier = true;
    options.authorityKeyIdentifier = true;
    options.notBefore = TimeSpec::DaysFromNow(-30);
    options.notAfter = TimeSpec::DaysFromNow(3650);
    return MakeCertificate(options);
}

std::vector<unsigned char> ToDer(X509* certificate) {
    std::vector<unsigned char> der = CertificateDer(certificate);
    // No certificate encodes to zero bytes, so an empty result means the encoding failed.
    if (der.empty()) throw std::runtime_error("i2d_X509 failed");
    return der;
}

namespace {
std::string BioText(BIO* bio) {
    char* data = nullptr;
    // The buffer still belongs to the BIO, so the text is copied out before the BIO goes. The
    // explicit length matters because the data has no terminator and DER may contain zero bytes.
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(length));
}
}  // namespace

std::string ToPem(X509* certificate) {
    BioPtr bio(Check(BIO_new(BIO_s_mem()), "BIO_new"));
    Check(PEM_write_bio_X509(bio.get(), certificate), "PEM_write_bio_X509");
    return BioText(bio.get());
}

X509Ptr FromDer(const std::vector<unsigned char>& der) {
    // d2i_X509 moves the pointer it is given, hence the copy. Bytes after the end of the
    // certificate are not reported.
    const unsigned char* cursor = der.data();
    return X509Ptr(Check(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())), "d2i_X509"));
}

X509Ptr FromPem(const std::string& pem) {
    // The BIO reads the string's own memory without copying, which works because `pem` outlives
    // it. Only the first certificate in the text is returned.
    BioPtr bio(Check(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), "BIO_new"));
    return X509Ptr(
        Check(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), "PEM_read_bio_X509"));
}

std::string PrivateKeyToPem(EVP_PKEY* key) {
    BioPtr bio(Check(BIO_new(BIO_s_mem()), "BIO_new"));
    // The null cipher leaves the key unencrypted, so ReadKeyFile can load it again without a
    // passphrase.
    Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
          "PEM_write_bio_PrivateKey");
    return BioText(bio.get());
}

std::vector<unsigned char> PrivateKeyToDer(EVP_PKEY* key) {
    BioPtr bio(Check(BIO_new(BIO_s_mem()), "BIO_new"));
    Check(i2d_PKCS8PrivateKey_bio(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
          "i2d_PKCS8PrivateKey_bio");
    const std::string bytes = BioText(bio.get());
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

std::string PublicKeyToPem(EVP_PKEY* key) {
    BioPtr bio(Check(BIO_new(BIO_s_mem()), "BIO_new"));
    Check(PEM_write_bio_PUBKEY(bio.get(), key), "PEM_write_bio_PUBKEY");
    return BioText(bio.get());
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered bytes, so a full disk may show only now. Checking the stream
    // afterwards covers a failed open, write or flush at once.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void WriteFile(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
    WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

void WriteDerFile(const std::filesystem::path& path, X509* certificate) {
    WriteFile(path, ToDer(certificate));
}

void WritePemFile(const std::filesystem::path& path, X509* certificate) {
    WriteFile(path, ToPem(certificate));
}

void WritePrivateKeyPemFile(const std::filesystem::path& path, EVP_PKEY* key) {
    WriteFile(path, PrivateKeyToPem(key));
}

void WritePrivateKeyDerFile(const std::filesystem::path& path, EVP_PKEY* key) {
    WriteFile(path, PrivateKeyToDer(key));
}

}  // namespace TestSupport
