/*
 * Makes test certificates and keys by running the openssl command, and loads DER files into
 * OpenSSL objects. Generation goes through PEM files: one command creates the key and the
 * certificate, and three more convert them to the DER files whose paths are returned. The loaders
 * read a whole file into memory and parse it from there.
 */
#include "token/KeyFiles.h"

#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "token/Command.h"

KeyFiles MakeKeyFiles(const std::string& directory, const std::string& name, KeyAlgorithm algorithm,
                      const std::string& commonName) {
    const std::string base = directory + "/" + name;
    const std::string keyPem = base + ".key.pem";
    const std::string certificatePem = base + ".cert.pem";
    // With -nodes the key is stored unencrypted, so the later commands can read it without asking
    // for a passphrase.
    std::vector<std::string> request = {"openssl", "req",  "-x509", "-nodes",
                                        "-days",   "30",   "-subj", "/CN=" + commonName,
                                        "-keyout", keyPem, "-out",  certificatePem};
    if (algorithm == KeyAlgorithm::Rsa2048) {
        request.insert(request.end(), {"-newkey", "rsa:2048"});
    } else {
        // "ec" names no curve by itself, so the curve goes in as a separate key option.
        request.insert(request.end(),
                       {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"});
    }
    RunCommandOrThrow(request);
    KeyFiles files{base + ".cert.der", base + ".key.der", base + ".pub.der"};
    // The conversions read the PEM files of the request above, so they must follow it; a failing
    // command throws and ends the sequence.
    RunCommandOrThrow(
        {"openssl", "x509", "-in", certificatePem, "-outform", "DER", "-out", files.certificate});
    RunCommandOrThrow({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", keyPem, "-outform", "DER",
                       "-out", files.privateKey});
    RunCommandOrThrow(
        {"openssl", "pkey", "-in", keyPem, "-pubout", "-outform", "DER", "-out", files.publicKey});
    return files;
}

// Binary mode and stream buffer iterators keep every byte, including whitespace and zeros.
std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

X509Ptr LoadCertificate(const std::string& derFile) {
    const std::string der = ReadFileBytes(derFile);
    // d2i functions advance the pointer they are given, hence a separate cursor; der itself must
    // live until the parse ends. Bytes that do not parse give a null pointer, not an exception.
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    return X509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

EvpPkeyPtr LoadPrivateKey(const std::string& derFile) {
    const std::string der = ReadFileBytes(derFile);
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    return EvpPkeyPtr(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der.size())));
}

EvpPkeyPtr LoadPublicKey(const std::string& derFile) {
    const std::string der = ReadFileBytes(derFile);
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    return EvpPkeyPtr(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
}
