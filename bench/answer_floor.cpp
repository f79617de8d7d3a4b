// The floor for a whole run's repository lookup: one HTTPS POST with libcurl (the server
// verified against the given authority), the answer kept in memory, and each PEM block of it
// decoded with OpenSSL and kept only when its key identifier is the one asked for. No JSON
// parser and no checks beyond that: what any program must at least do for the same answer.
//
// bench_answer_floor <url> <ca file> <key identifier hex>
// Prints how many certificates were decoded and how many kept.

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "certs/OpenSslPtr.h"

namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

size_t Append(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

std::string Hex(const unsigned char* bytes, size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <url> <ca file> <key identifier hex>\n", argv[0]);
        return 2;
    }
    const std::string wanted = argv[3];
    const std::string form = "revocationStatus=VALID&subjectKeyIdentifier%5B%5D=" + wanted;
    std::string answer;
    const std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    curl_easy_setopt(curl.get(), CURLOPT_URL, argv[1]);
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, argv[2]);
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
    const CURLcode result = curl_easy_perform(curl.get());
    if (result != CURLE_OK) {
        std::fprintf(stderr, "%s\n", curl_easy_strerror(result));
        return 1;
    }

    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    size_t decoded = 0;
    std::vector<X509Ptr> kept;
    std::string base64;
    std::vector<unsigned char> der;
    for (size_t at = answer.find(kBegin); at != std::string::npos; at = answer.find(kBegin, at)) {
        const size_t end = answer.find(kEnd, at);
        if (end == std::string::npos) break;
        base64.clear();
        for (size_t i = at + kBegin.size(); i < end; ++i) {
            const char c = answer[i];
            if (c == '\\') {
                ++i;  // the JSON escape of a line end
            } else if (c != '\n' && c != '\r') {
                base64 += c;
            }
        }
        at = end + kEnd.size();
        der.resize(base64.size() / 4 * 3);
        const int length =
            EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                            static_cast<int>(base64.size()));
        if (length <= 0) continue;
        const unsigned char* cursor = der.data();
        X509Ptr certificate(d2i_X509(nullptr, &cursor, length));
        if (!certificate) continue;
        ++decoded;
        unsigned char digest[SHA_DIGEST_LENGTH];
        unsigned int digestLength = 0;
        X509_pubkey_digest(certificate.get(), EVP_sha1(), digest, &digestLength);
        if (Hex(digest, digestLength) == wanted) kept.push_back(std::move(certificate));
    }
    std::printf("decoded %zu kept %zu\n", decoded, kept.size());
    return 0;
}
