/*
 * Runs the command-line program under a time limit, filters and checks the text it leaves, and
 * builds PKCS#12 files whose stated iteration count is replaced. The rewrite decodes the source
 * file, changes the count in the MAC, in an encrypted safe or in a key bag, packs each enclosing
 * layer again from the inside out and writes the result. The helpers in the unnamed namespace
 * serve that rewrite, and any OpenSSL step that fails there ends it with an exception before the
 * output file is opened.
 */
#include "HostileTestKit.h"

#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/UtfConverter.h"

using namespace TestSupport;

namespace {

// Kept as text because it is passed as an argument to the timeout command.
constexpr const char* kKillAfterSeconds = "240";

// A file that cannot be opened yields an empty string, which the rewrite then rejects at its
// decode step.
std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void Require(bool ok, const char* what) {
    if (!ok) {
        ERR_print_errors_fp(stderr);
        throw std::runtime_error(std::string("PKCS#12 rewrite: ") + what);
    }
}

// The result is a decoded copy that the caller must free, and edits to it reach the algorithm only
// once it is packed back. T has to match `item`, since the cast is unchecked.
template <typename T>
T* UnpackParameter(const ASN1_ITEM* item, const ASN1_TYPE* parameter) {
    Require(parameter != nullptr && parameter->type == V_ASN1_SEQUENCE, "parameters");
    auto* unpacked = static_cast<T*>(ASN1_TYPE_unpack_sequence(item, parameter));
    Require(unpacked != nullptr, "unpack parameters");
    return unpacked;
}

// With PBES2 the count sits two levels down, in the PBKDF2 parameters inside the PBES2 parameters;
// older schemes keep it directly in theirs.
void SetPbeIterations(X509_ALGOR* algorithm, std::uint64_t count) {
    if (OBJ_obj2nid(algorithm->algorithm) == NID_pbes2) {
        PBE2PARAM* pbe2 =
            UnpackParameter<PBE2PARAM>(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter);
        PBKDF2PARAM* kdf =
            UnpackParameter<PBKDF2PARAM>(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter);
        Require(ASN1_INTEGER_set_uint64(kdf->iter, count) == 1, "set count");
        // The inner parameters go back first: packing the outer ones before this would encode the
        // old count.
        Require(ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf,
                                        &pbe2->keyfunc->parameter) != nullptr,
                "pack");
        Require(ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbe2, &algorithm->parameter) !=
                    nullptr,
                "pack");
        PBKDF2PARAM_free(kdf);
        PBE2PARAM_free(pbe2);
        return;
    }
    PBEPARAM* pbe = UnpackParameter<PBEPARAM>(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter);
    Require(ASN1_INTEGER_set_uint64(pbe->iter, count) == 1, "set count");
    Require(
        ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBEPARAM), pbe, &algorithm->parameter) != nullptr,
        "pack");
    PBEPARAM_free(pbe);
}

}  // namespace

CliTest::Run HostileCliTest::RunBounded(const std::vector<std::string>& arguments,
                                        const std::string& input) {
    const Run run = RunCliThrough({"timeout", "-s", "KILL", kKillAfterSeconds}, arguments, input);
    // When timeout has to send KILL it ends with 128 + 9 = 137. The expectation doesn't stop the
    // test, so the caller still gets the run.
    EXPECT_NE(run.exitCode, 137) << "killed after " << kKillAfterSeconds << " s";
    return run;
}

std::vector<std::string> HostileCliTest::EventsStartingWith(const std::string& type,
                                                            const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& text : EventTexts(type)) {
        if (text.rfind(prefix, 0) == 0) found.push_back(text);
    }
    return found;
}

bool HostileCliTest::IsTerminalSafe(const std::string& text) {
    for (size_t pos = 0; pos < text.size();) {
        // The loop has no step of its own and relies on the decoder to advance `pos`. Bytes that
        // do not decode count as unsafe.
        const std::optional<char32_t> c = UtfConverter::DecodeUtf8At(text, pos);
        if (!c) return false;
        if (*c == U'\n') continue;
        if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F) || (*c >= 0x202A && *c <= 0x202E) ||
            (*c >= 0x2066 && *c <= 0x2069)) {
            return false;
        }
    }
    return true;
}

void RewriteIterationCount(const std::filesystem::path& from, const std::filesystem::path& to,
                           IterationSite site, std::uint64_t count, const std::string& password) {
    const std::string der = ReadBytes(from);
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    PKCS12* container = d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size()));
    Require(container != nullptr, "decode");
    // The MAC value itself is left as it was, so it no longer matches the count stated beside it.
    if (site == IterationSite::Mac) {
        const ASN1_INTEGER* iterations = nullptr;
        PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, container);
        Require(iterations != nullptr, "no MAC count");
        // The count is the container's own object: set in place.
        Require(ASN1_INTEGER_set_uint64(const_cast<ASN1_INTEGER*>(iterations), count) == 1,
                "set count");
    } else {
        // These are decoded copies, so a change here has no effect on the container until the
        // safes are packed again below.
        STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(container);
        Require(safes != nullptr, "safes");
        bool done = false;
        for (int i = 0; i < sk_PKCS7_num(safes) && !done; ++i) {
            PKCS7* safe = sk_PKCS7_value(safes, i);
            const int type = OBJ_obj2nid(safe->type);
            // Only the first encrypted safe is changed, as `done` ends the loop.
            if (site == IterationSite::CertificateSafe && type == NID_pkcs7_encrypted) {
                SetPbeIterations(safe->d.encrypted->enc_data->algorithm, count);
                done = true;
            } else if (site == IterationSite::KeyBag && type == NID_pkcs7_data) {
                STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7data(safe);
                Require(bags != nullptr, "bags");
                for (int b = 0; b < sk_PKCS12_SAFEBAG_num(bags); ++b) {
                    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, b);
                    if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
                    const X509_ALGOR* algorithm = nullptr;
                    X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
                    SetPbeIterations(const_cast<X509_ALGOR*>(algorithm), count);
                    // No break here: every shrouded bag in this safe gets the count. A data safe
                    // without one leaves `done` false, and the search moves on to the next safe.
                    done = true;
                }
                PKCS7* repacked = PKCS12_pack_p7data(bags);
                Require(repacked != nullptr, "repack bags");
                sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
                sk_PKCS7_set(safes, i, repacked);  // returns the new element
                // The old safe is freed only after its slot holds the new one, so that freeing the
                // stack later does not release it twice.
                PKCS7_free(safe);
            }
        }
        Require(done, "no such part");
        // A new container around the changed safes; its MAC is made below when needed.
        PKCS12* repacked = PKCS12_add_safes(safes, NID_pkcs7_data);
        Require(repacked != nullptr, "repack safes");
        sk_PKCS7_pop_free(safes, PKCS7_free);
        PKCS12_free(container);
        container = repacked;
        // The new container starts without a MAC, and a changed certificate safe is written that
        // way.
        if (site == IterationSite::KeyBag) {
            Require(PKCS12_set_mac(container, password.c_str(), -1, nullptr, 0, 2048,
                                   EVP_sha256()) == 1,
                    "MAC");
        }
    }
    unsigned char* out = nullptr;
    // With `out` null, OpenSSL allocates the buffer itself, hence the OPENSSL_free below.
    const int length = i2d_PKCS12(container, &out);
    Require(length > 0, "encode");
    std::ofstream(to, std::ios::binary).write(reinterpret_cast<const char*>(out), length);
    OPENSSL_free(out);
    PKCS12_free(container);
}
