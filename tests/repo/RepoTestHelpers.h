/*
 * Turns test data into the JSON texts that the repository tests feed to their server and parser.
 * PEM texts are quoted into a certificates document, which then serves as the body of a scripted
 * answer; the list of answers is in turn written as one JSON array, with each body in base64 so
 * that zero bytes and broken JSON survive the trip. The functions share no state, except that user
 * certificates draw on the common pool of test keys.
 */
#pragma once

#include <openssl/evp.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/CertFactory.h"

// Builders for the repository tests: JSON texts and the server's scripted answers.

inline std::string JsonQuote(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\r':
                quoted += "\\r";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", c);
                    quoted += escape;
                } else {
                    quoted += c;
                }
        }
    }
    return quoted + "\"";
}

inline std::string Base64(const std::string& bytes) {
    // Four characters for each started group of three bytes, plus one for the zero byte
    // EVP_EncodeBlock appends: 4 bytes need 4 * 2 + 1 = 9. The returned length, 8, leaves out that
    // zero, so the resize drops it.
    std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    encoded.resize(static_cast<size_t>(length));
    return encoded;
}

// {"certificates":[{"PEM":"..."}, ...]}
inline std::string CertificatesJson(const std::vector<std::string>& pems) {
    std::string json = "{\"certificates\":[";
    for (size_t i = 0; i < pems.size(); ++i) {
        json += (i == 0 ? "" : ",") + std::string("{\"PEM\":") + JsonQuote(pems[i]) + "}";
    }
    return json + "]}";
}

// One scripted answer of repo_server.py.
struct ScriptedAnswer {
    int status = 200;
    std::optional<std::string> contentType = std::string("application/json");
    std::string body;
    std::optional<size_t> padTo;
    std::optional<size_t> cutAfter;
    std::vector<std::pair<std::string, std::string>> headers;
    // The body goes out `bytes` at a time, `seconds` apart.
    struct Trickle {
        size_t bytes;
        double seconds;
    };
    std::optional<Trickle> trickle;
};

inline std::string ToResponsesJson(const std::vector<ScriptedAnswer>& answers) {
    std::string json = "[";
    for (size_t i = 0; i < answers.size(); ++i) {
        const ScriptedAnswer& a = answers[i];
        json += i == 0 ? "{" : ",{";
        json += "\"status\":" + std::to_string(a.status);
        // An unset type is written as a bare null, distinct from an empty string, which would be
        // quoted.
        json += ",\"content_type\":" + (a.contentType ? JsonQuote(*a.contentType) : "null");
        json += ",\"body_base64\":" + JsonQuote(Base64(a.body));
        if (a.padTo) json += ",\"pad_to\":" + std::to_string(*a.padTo);
        if (a.cutAfter) json += ",\"cut_after\":" + std::to_string(*a.cutAfter);
        if (a.trickle) {
            json += ",\"trickle\":[" + std::to_string(a.trickle->bytes) + "," +
                    std::to_string(a.trickle->seconds) + "]";
        }
        json += ",\"headers\":[";
        for (size_t h = 0; h < a.headers.size(); ++h) {
            json += (h == 0 ? "[" : ",[") + JsonQuote(a.headers[h].first) + "," +
                    JsonQuote(a.headers[h].second) + "]";
        }
        json += "]}";
    }
    return json + "]";
}

// Certificates of users, issued by one issuing CA, each with its own key from the pool.
inline std::vector<X509Ptr> MakeUserCertificates(size_t count) {
    using namespace TestSupport;
    EVP_PKEY* caKey = GetTestKey(KeyType::EcP256, 20);
    X509Ptr ca = MakeCaCertificate("Ardenta Issuing CA 01", caKey);
    std::vector<X509Ptr> users;
    for (size_t i = 0; i < count; ++i) {
        CertOptions options;
        // User keys start at 21 because 20 is the issuer's; three users take 21 to 23.
        options.key = GetTestKey(KeyType::EcP256, 21 + i);
        options.subject = CommonNames({"Test User " + std::to_string(i)});
        options.issuerCertificate = ca.get();
        options.issuerKey = caKey;
        options.keyUsage = KeyUsage::kDigitalSignature;
        users.push_back(MakeCertificate(options));
    }
    return users;
}
