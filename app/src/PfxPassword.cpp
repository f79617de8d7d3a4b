/*
 * Wipes a held password's whole buffer, spare capacity included, before replacing or dropping it.
 */
#include "app/PfxPassword.h"

#include <openssl/crypto.h>

#include <utility>

void PfxPassword::Set(std::string text) {
    Clear();
    value_ = std::move(text);
}

void PfxPassword::Clear() {
    if (value_ && value_->capacity() > 0) OPENSSL_cleanse(value_->data(), value_->capacity());
    value_.reset();
}
