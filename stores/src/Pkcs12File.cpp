/*
 * Reads a PKCS#12 file from disk and unpacks it with a password. Decoding comes first, then the
 * check on iteration counts, and only then the password work, so a container refused for its
 * rounds never reaches key derivation. ReadPkcs12FileContent runs the whole chain and stops at the
 * first step that fails.
 */
#include "stores/Pkcs12File.h"

#include <openssl/err.h>

#include "Pkcs12Unpack.h"
#include "platform/InputFile.h"
#include "stores/Pkcs12Iterations.h"

Pkcs12ReadResult ReadPkcs12File(const std::string& path) {
    Pkcs12ReadResult result;
    const InputFilePtr file = OpenInputStream(path, InputKind::RegularFile, result.openError);
    if (!file) {
        result.status = Pkcs12ReadStatus::CannotOpen;
        return result;
    }
    result.container.reset(d2i_PKCS12_fp(file.get(), nullptr));
    // The status reports a failed decode, so its entries must not linger in OpenSSL's per-thread
    // error queue.
    ERR_clear_error();
    if (!result.container) {
        result.status = Pkcs12ReadStatus::NotPkcs12;
        return result;
    }
    if (const auto count = ExcessivePkcs12IterationCount(result.container.get())) {
        result.status = Pkcs12ReadStatus::TooManyIterations;
        result.iterationCount = *count;
        // The caller gets the refused count but no container to unpack.
        result.container.reset();
        return result;
    }
    result.status = Pkcs12ReadStatus::Ok;
    return result;
}

bool ParsePkcs12(PKCS12* container, const Pkcs12PasswordBytes& password, Pkcs12Content& content,
                 std::optional<std::uint64_t>* refusedIterations) {
    content = {};
    if (container == nullptr) return false;
    ERR_set_mark();
    const bool parsed = UnpackPkcs12(container, password, content, refusedIterations);
    ERR_pop_to_mark();
    return parsed;
}

Pkcs12FileContent ReadPkcs12FileContent(const std::string& path, const Pkcs12Password& password) {
    Pkcs12FileContent result;
    Pkcs12ReadResult read = ReadPkcs12File(path);
    result.status = read.status;
    if (read.status != Pkcs12ReadStatus::Ok) return result;
    result.form = FindPkcs12PasswordForm(read.container.get(), password);
    // The status is still Ok here: the file was readable, and the empty form says that the
    // password did not open it.
    if (!result.form) return result;
    result.parsed = ParsePkcs12(read.container.get(), Pkcs12PasswordBytes(*result.form, password),
                                result.content);
    return result;
}
