#include "stores/Pkcs12File.h"

#include <openssl/err.h>

#include <cstdio>

#include "Pkcs12Unpack.h"

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

Pkcs12ReadResult ReadPkcs12File(const std::string& path) {
    Pkcs12ReadResult result;
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        result.status = Pkcs12ReadStatus::CannotOpen;
        return result;
    }
    result.container.reset(d2i_PKCS12_fp(file.get(), nullptr));
    result.status = result.container ? Pkcs12ReadStatus::Ok : Pkcs12ReadStatus::NotPkcs12;
    ERR_clear_error();
    return result;
}

bool ParsePkcs12(PKCS12* container, const Pkcs12PasswordBytes& password, Pkcs12Content& content) {
    content = {};
    if (container == nullptr) return false;
    if (!PKCS12_mac_present(container)) return UnpackPkcs12(container, password, content);
    if (PKCS12_verify_mac(container, password.data(), password.length()) != 1) {
        ERR_clear_error();
        return false;
    }
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* others = nullptr;
    const bool parsed = PKCS12_parse(container, password.data(), &key, &certificate, &others) == 1;
    content.key.reset(key);
    content.certificate.reset(certificate);
    content.caCertificates.reset(others);
    if (!parsed) {
        content = {};
        ERR_clear_error();
    }
    return parsed;
}

Pkcs12FileContent ReadPkcs12FileContent(const std::string& path, const Pkcs12Password& password) {
    Pkcs12FileContent result;
    Pkcs12ReadResult read = ReadPkcs12File(path);
    result.status = read.status;
    if (read.status != Pkcs12ReadStatus::Ok) return result;
    result.form = FindPkcs12PasswordForm(read.container.get(), password);
    if (!result.form) return result;
    result.parsed = ParsePkcs12(read.container.get(), Pkcs12PasswordBytes(*result.form, password),
                                result.content);
    return result;
}
