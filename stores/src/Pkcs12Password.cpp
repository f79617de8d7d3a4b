/*
 * Works out which byte form of a password opens a PKCS#12 container. CandidateForms lists the
 * forms worth trying, Pkcs12PasswordBytes builds the bytes of one form, and Pkcs12PasswordOpens
 * tests them. FindPkcs12PasswordForm returns the first form that works. ProbePkcs12Password puts
 * no password and an empty one through the same search before the typed one.
 */
#include "stores/Pkcs12Password.h"

#include <openssl/err.h>

#include <algorithm>

#include "Pkcs12Unpack.h"
#include "stores/Pkcs12Iterations.h"

namespace {

bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// Takes each byte as one character from 0 to 255 and writes it as UTF-8. The byte 0xE9 becomes
// 0xC3 0xA9, while ASCII stays as it is. Input that is already UTF-8 is encoded a second time,
// byte by byte.
SecretString WidenPasswordBytes(std::string_view bytes) {
    SecretString widened;
    widened.Reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            widened.PushBack(c);
        } else {
            widened.PushBack(static_cast<char>(0xC0 | (b >> 6)));
            widened.PushBack(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return widened;
}

// Absent and Empty both leave bytes_ empty, so absent_ has to tell them apart: PKCS#12 derives
// different keys from no password and from an empty one.
Pkcs12PasswordBytes::Pkcs12PasswordBytes(Pkcs12PasswordForm form, const Pkcs12Password& password)
    : form_(form), absent_(form == Pkcs12PasswordForm::Absent) {
    switch (form) {
        case Pkcs12PasswordForm::Absent:
        case Pkcs12PasswordForm::Empty:
            break;
        case Pkcs12PasswordForm::Typed:
            if (password) bytes_ = WidenPasswordBytes(password->view());
            break;
        case Pkcs12PasswordForm::TypedUtf16:
            if (password) bytes_ = password->Copy();
            break;
    }
}

std::vector<Pkcs12PasswordForm> CandidateForms(const Pkcs12Password& password) {
    if (!password) return {Pkcs12PasswordForm::Absent};
    if (password->empty()) return {Pkcs12PasswordForm::Empty};
    // Widening leaves ASCII unchanged, so both typed forms would have the same bytes and one
    // attempt is enough.
    if (IsAscii(password->view())) return {Pkcs12PasswordForm::Typed};
    return {Pkcs12PasswordForm::Typed, Pkcs12PasswordForm::TypedUtf16};
}

bool Pkcs12PasswordOpens(PKCS12* container, const Pkcs12PasswordBytes& password) {
    if (container == nullptr) return false;
    ERR_set_mark();
    bool opens = false;
    if (PKCS12_mac_present(container)) {
        // A MAC that asks for too many rounds is never computed.
        if (IsExcessiveIterationCount(MacIterationCount(container))) {
            // Each way out after ERR_set_mark has to pop the mark, this early one included.
            ERR_pop_to_mark();
            return false;
        }
        opens = PKCS12_verify_mac(container, password.data(), password.length()) == 1;
    } else {
        // Without a MAC the password is right when everything encrypted decrypts.
        Pkcs12Content content;
        opens = UnpackPkcs12(container, password, content);
    }
    ERR_pop_to_mark();
    return opens;
}

std::optional<Pkcs12PasswordForm> FindPkcs12PasswordForm(PKCS12* container,
                                                         const Pkcs12Password& password) {
    for (const Pkcs12PasswordForm form : CandidateForms(password)) {
        if (Pkcs12PasswordOpens(container, Pkcs12PasswordBytes(form, password))) return form;
    }
    return std::nullopt;
}

std::optional<FoundPkcs12Password> ProbePkcs12Password(PKCS12* container,
                                                       const Pkcs12Password& typed) {
    std::vector<Pkcs12Password> tries;
    tries.emplace_back(std::nullopt);
    tries.emplace_back(SecretString());
    // A copy is tried, so the caller keeps its own password.
    if (typed) tries.emplace_back(typed->Copy());
    for (Pkcs12Password& password : tries) {
        if (auto form = FindPkcs12PasswordForm(container, password)) {
            // The loop variable is not const so that the matching password can be moved out of the
            // list.
            return FoundPkcs12Password{std::move(password), *form};
        }
    }
    return std::nullopt;
}
