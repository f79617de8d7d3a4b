#pragma once

#include <deque>
#include <string_view>
#include <vector>

#include "common/SecretString.h"
#include "pkcs11/Cryptoki.h"

// A Cryptoki attribute template that keeps its own copies of the values it points at, so
// that the template stays valid as long as this object. Templates may carry private key
// values: the copies are secrets, wiped when the template goes.
class AttributeTemplate {
  public:
    AttributeTemplate() = default;
    AttributeTemplate(const AttributeTemplate&) = delete;
    AttributeTemplate& operator=(const AttributeTemplate&) = delete;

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
    void AddBytes(CK_ATTRIBUTE_TYPE type, const SecretString& bytes) {
        AddBytes(type, bytes.data(), bytes.size());
    }
    void AddBytes(CK_ATTRIBUTE_TYPE type, const void* data, size_t length) {
        SecretString& stored =
            storage_.emplace_back(std::string_view(static_cast<const char*>(data), length));
        attributes_.push_back(CK_ATTRIBUTE{type, length != 0 ? stored.bytes() : nullptr,
                                           static_cast<CK_ULONG>(length)});
    }

    CK_ATTRIBUTE* data() { return attributes_.data(); }
    CK_ULONG size() const { return static_cast<CK_ULONG>(attributes_.size()); }

  private:
    std::deque<SecretString> storage_;  // a deque never moves its elements when it grows
    std::vector<CK_ATTRIBUTE> attributes_;
};
