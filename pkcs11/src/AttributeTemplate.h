#pragma once

#include <openssl/crypto.h>

#include <cstring>
#include <deque>
#include <string_view>
#include <vector>

#include "pkcs11/Cryptoki.h"

// A Cryptoki attribute template that keeps its own copies of the values it points at, so
// that the template stays valid as long as this object.
class AttributeTemplate {
  public:
    AttributeTemplate() = default;
    AttributeTemplate(const AttributeTemplate&) = delete;
    AttributeTemplate& operator=(const AttributeTemplate&) = delete;
    // Templates may carry private key values and PIN-like secrets: wipe the copies.
    ~AttributeTemplate() {
        for (ByteString& bytes : storage_) OPENSSL_cleanse(bytes.data(), bytes.size());
    }

    void AddBool(CK_ATTRIBUTE_TYPE type, bool value) {
        const CK_BBOOL flag = value ? CK_TRUE : CK_FALSE;
        AddBytes(type, &flag, sizeof flag);
    }
    void AddUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) { AddBytes(type, &value, sizeof value); }
    void AddText(CK_ATTRIBUTE_TYPE type, std::string_view text) {
        AddBytes(type, text.data(), text.size());
    }
    void AddBytes(CK_ATTRIBUTE_TYPE type, const ByteString& bytes) {
        AddBytes(type, bytes.data(), bytes.size());
    }
    void AddBytes(CK_ATTRIBUTE_TYPE type, const void* data, size_t length) {
        ByteString& stored = storage_.emplace_back(length);
        if (length != 0) std::memcpy(stored.data(), data, length);
        attributes_.push_back(CK_ATTRIBUTE{type, length != 0 ? stored.data() : nullptr,
                                           static_cast<CK_ULONG>(length)});
    }

    CK_ATTRIBUTE* data() { return attributes_.data(); }
    CK_ULONG size() const { return static_cast<CK_ULONG>(attributes_.size()); }

  private:
    std::deque<ByteString> storage_;  // a deque never moves its elements when it grows
    std::vector<CK_ATTRIBUTE> attributes_;
};
