#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// A text that is the same for all keys EVP_PKEY_eq calls equal: for EC keys the affine
// coordinates of the public point (so that a compressed and an uncompressed encoding of one
// point agree, and named and explicit forms of one curve too), for RSA keys the modulus and
// exponent, for other keys their DER SubjectPublicKeyInfo. Keys with different texts are
// never equal; keys with one text may still differ (the curve or key type is left out), so
// callers confirm each pair with EVP_PKEY_eq. Nothing for a missing key or one that cannot
// be encoded.
std::optional<std::string> CanonicalPublicKey(const EVP_PKEY* key);
// The same text for a certificate's public key, read straight from its encoding where
// that is quick (uncompressed EC points, RSA keys) and from the decoded key otherwise.
// Nothing when the certificate has no usable key.
std::optional<std::string> CanonicalPublicKey(X509* certificate);

// Values grouped by the canonical text of their public key, so that finding the values
// whose key may equal a given key does not look at every value. A value whose key has no
// canonical text may equal any key and is offered to every search; a search for such a key
// is offered every value. Values without a key are never offered.
template <typename T>
class PublicKeyGroups {
  public:
    void Add(const EVP_PKEY* key, T value) {
        if (key != nullptr) AddWithText(CanonicalPublicKey(key), std::move(value));
    }
    void Add(X509* certificate, T value) {
        if (HasKey(certificate)) AddWithText(CanonicalPublicKey(certificate), std::move(value));
    }

    // The values whose key may equal the given key, in the order they were added.
    std::vector<T> Candidates(const EVP_PKEY* key) const {
        if (key == nullptr) return {};
        return CandidatesWithText(CanonicalPublicKey(key));
    }
    std::vector<T> Candidates(X509* certificate) const {
        if (!HasKey(certificate)) return {};
        return CandidatesWithText(CanonicalPublicKey(certificate));
    }

  private:
    struct Member {
        size_t sequence;
        T value;
    };

    static bool HasKey(X509* certificate) {
        return certificate != nullptr && X509_get0_pubkey(certificate) != nullptr;
    }

    void AddWithText(std::optional<std::string> text, T value) {
        Member member{all_.size(), std::move(value)};
        all_.push_back(member);
        if (text) {
            groups_[*text].push_back(std::move(member));
        } else {
            unsorted_.push_back(std::move(member));
        }
    }

    std::vector<T> CandidatesWithText(const std::optional<std::string>& text) const {
        if (!text) return Values(all_);
        const auto group = groups_.find(*text);
        if (group == groups_.end()) return Values(unsorted_);
        if (unsorted_.empty()) return Values(group->second);
        // Both lists are in order of addition; merging keeps that order.
        std::vector<T> candidates;
        auto a = group->second.begin();
        auto b = unsorted_.begin();
        while (a != group->second.end() || b != unsorted_.end()) {
            const bool takeA =
                b == unsorted_.end() || (a != group->second.end() && a->sequence < b->sequence);
            candidates.push_back(takeA ? (a++)->value : (b++)->value);
        }
        return candidates;
    }

    static std::vector<T> Values(const std::vector<Member>& members) {
        std::vector<T> values;
        values.reserve(members.size());
        for (const Member& member : members) values.push_back(member.value);
        return values;
    }

    std::unordered_map<std::string, std::vector<Member>> groups_;
    std::vector<Member> unsorted_;  // keys without a canonical text
    std::vector<Member> all_;
};
