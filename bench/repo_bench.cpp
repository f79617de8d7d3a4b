// Reading renewed certificates in bulk: a repository answer with 10,000 PEM certificates
// (through a scripted transport, no network), against OpenSSL's own PEM decoding of the same
// certificates, and a ZIP archive of 10,000 DER certificates.

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "certs/RepositoryQuery.h"
#include "certs/ZipCertificates.h"
#include "support/CertFactory.h"
#include "support/Process.h"
#include "support/TempDir.h"

using namespace TestSupport;

namespace {

constexpr size_t kCertificateCount = 10000;

// Distinct certificates of one issuer over a few keys: what a large renewal answer holds.
const std::vector<X509Ptr>& Certificates() {
    // Built on the first call and then shared by the benchmarks below. Each of them calls this
    // before its timed loop, so the cost of signing 10,000 certificates stays out of the results.
    static const std::vector<X509Ptr> certificates = [] {
        EVP_PKEY* caKey = GetTestKey(KeyType::EcP256, 20);
        X509Ptr ca = MakeCaCertificate("Ardenta Issuing CA 01", caKey);
        std::vector<X509Ptr> made;
        for (size_t i = 0; i < kCertificateCount; ++i) {
            CertOptions options;
            // Indexes 21 to 24 are used in turn, so i = 5 gets key 22. Index 20 belongs to the
            // issuer and is not reused for a user certificate.
            options.key = GetTestKey(KeyType::EcP256, 21 + i % 4);
            options.subject = CommonNames({"Bench User " + std::to_string(i)});
            options.issuerCertificate = ca.get();
            options.issuerKey = caKey;
            options.keyUsage = KeyUsage::kDigitalSignature;
            made.push_back(MakeCertificate(options));
        }
        return made;
    }();
    return certificates;
}

// Escapes newlines only, which is enough for PEM: its base64 lines and dashed markers contain no
// quotes or backslashes. Text that does contain them would need more escaping before being passed
// here.
std::string JsonString(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '\n') {
            quoted += "\\n";
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

class FixedAnswerTransport : public IHttpTransport {
  public:
    explicit FixedAnswerTransport(std::string body) {
        response_.headReceived = true;
        response_.statusCode = 200;
        response_.contentType = "application/json";
        response_.body = std::move(body);
    }
    // The request is ignored and the stored response is returned by value, so each call copies the
    // whole body. That copy is part of the time measured for the repository answer.
    HttpResponse Post(const HttpRequest&) override { return response_; }

  private:
    HttpResponse response_;
};

void BM_RepositoryAnswerOf10000PemCertificates(benchmark::State& state) {
    std::string body = "{\"certificates\":[";
    for (size_t i = 0; i < Certificates().size(); ++i) {
        // The separating comma goes before every element except the first, so the array has no
        // trailing comma, which JSON forbids.
        body += (i == 0 ? "{\"PEM\":" : ",{\"PEM\":") + JsonString(ToPem(Certificates()[i].get())) +
                "}";
    }
    body += "]}";
    // The transport receives its own copy, which leaves `body` intact for the size counter after
    // the loop.
    FixedAnswerTransport transport(body);
    for (auto _ : state) {
        std::string errorText;
        const OwnedCertificateSet certificates =
            QueryRepository("revocationStatus=VALID", errorText, transport);
        // A run that drops certificates would look faster than it is, so a wrong count stops the
        // benchmark instead of being reported as a time.
        if (certificates.size() != kCertificateCount) throw std::runtime_error("certificates lost");
        benchmark::DoNotOptimize(certificates.size());
    }
    state.counters["answer_bytes"] = static_cast<double>(body.size());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCertificateCount));
}
BENCHMARK(BM_RepositoryAnswerOf10000PemCertificates)->Unit(benchmark::kMillisecond);

// The floor for the row above: OpenSSL's own PEM decoding and public-key extraction of the
// same certificates, with no JSON, no checks and no copies.
void BM_OpensslPemDecodeOf10000Certificates(benchmark::State& state) {
    // The PEM texts are encoded ahead of the loop, so only decoding is timed.
    std::vector<std::string> pems;
    for (const X509Ptr& certificate : Certificates()) pems.push_back(ToPem(certificate.get()));
    for (auto _ : state) {
        size_t decoded = 0;
        for (const std::string& pem : pems) {
            // The BIO reads straight from the string's memory without copying it, so `pem` has to
            // stay alive and unchanged until the BIO is freed.
            BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
            X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
            // Freed before the null check, so the BIO is released on the failure path too.
            BIO_free(bio);
            if (certificate == nullptr) throw std::runtime_error("PEM not decoded");
            // The key returned here is borrowed from the certificate and must not be freed
            // separately; it goes away with X509_free.
            if (X509_get0_pubkey(certificate) != nullptr) ++decoded;
            X509_free(certificate);
        }
        if (decoded != kCertificateCount) throw std::runtime_error("certificates lost");
        benchmark::DoNotOptimize(decoded);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCertificateCount));
}
BENCHMARK(BM_OpensslPemDecodeOf10000Certificates)->Unit(benchmark::kMillisecond);

// The library may call this function several times while it settles on an iteration count. Each
// call writes the DER files and the archive again, outside the timed loop, which covers only
// reading the archive.
void BM_ZipOf10000DerCertificates(benchmark::State& state) {
    TempDir dir("certrefresh-bench-zip");
    const auto folder = dir / "certificates";
    std::filesystem::create_directory(folder);
    for (size_t i = 0; i < Certificates().size(); ++i) {
        WriteDerFile(folder / ("c" + std::to_string(i) + ".cer"), Certificates()[i].get());
    }
    const auto archive = dir / "renewed.zip";
    const char* python = std::getenv("CERTREFRESH_PYTHON");
    // With -c, sys.argv[0] is "-c" itself, so the folder is argument 1 and the archive argument 2.
    // Names are sorted as text (c0, c1, c10, c100), which makes the entry order independent of the
    // directory listing.
    const ProcessResult made =
        RunProcess({python != nullptr ? python : "python3", "-c",
                    "import os, sys, zipfile\n"
                    "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                    "    for name in sorted(os.listdir(sys.argv[1])):\n"
                    "        z.write(os.path.join(sys.argv[1], name), 'certificates/' + name)\n",
                    folder.string(), archive.string()});
    if (made.exitCode != 0) throw std::runtime_error("zipfile: " + made.errors);

    for (auto _ : state) {
        std::string errorText;
        const OwnedCertificateSet certificates = ReadZipCertificates(archive, errorText);
        if (certificates.size() != kCertificateCount) throw std::runtime_error("certificates lost");
        benchmark::DoNotOptimize(certificates.size());
    }
    state.counters["archive_bytes"] = static_cast<double>(std::filesystem::file_size(archive));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCertificateCount));
}
BENCHMARK(BM_ZipOf10000DerCertificates)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
