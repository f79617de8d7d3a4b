#include "certs/RepositoryAnswer.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <rapidjson/document.h>

#include "common/StringTable.h"
#include "platform/EventLog.h"

namespace {

constexpr unsigned kStringBadServerResponse = 312;

void ReportBadAnswer(const char* eventText, std::string& errorText) {
    ReportEvent(EVENTLOG_ERROR_TYPE, eventText);
    errorText = VtrCommon::LoadString(kStringBadServerResponse);
}

// A certificate never needs a password. Refusing here keeps an encrypted block sent by the
// server from prompting on the terminal, as the library's default callback would.
int RefusePassword(char*, int, int, void*) {
    return 0;
}

// Reads the first certificate block of a PEM text; nullptr when there is none.
X509Ptr ReadPemCertificate(const std::string& pem, bool& skipped) {
    BioPtr bio(BIO_new_mem_buf(pem.c_str(), -1));
    if (!bio) {
        skipped = true;
        return nullptr;
    }
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, RefusePassword, nullptr));
    ERR_clear_error();
    return certificate;
}

void ReadElement(const rapidjson::Value& element, OwnedCertificateSet& certificates,
                 std::string& errorText) {
    if (!element.IsObject()) {
        ReportBadAnswer("No 'PEM' member in JSON response!", errorText);
        return;
    }
    const auto pem = element.FindMember("PEM");
    if (pem == element.MemberEnd()) {
        ReportBadAnswer("No 'PEM' member in JSON response!", errorText);
        return;
    }
    if (!pem->value.IsString()) {
        ReportBadAnswer("'PEM' member is not a string in JSON response!", errorText);
        return;
    }
    // The text ends at its first zero character, as a C string would.
    const std::string text(pem->value.GetString());
    bool skipped = false;
    X509Ptr certificate = ReadPemCertificate(text, skipped);
    if (skipped) return;
    if (!certificate) {
        ReportEvent(EVENTLOG_WARNING_TYPE, "Failed to get certificate from JSON!");
        return;
    }
    certificates.Insert(std::move(certificate));
}

}  // namespace

OwnedCertificateSet ParseRepositoryAnswer(std::string_view answer, std::string& errorText) {
    OwnedCertificateSet certificates;
    rapidjson::Document document;
    // The parser stops at a zero byte as if the text ended there; such an answer is not a
    // JSON document, so it fails as a whole instead of being read up to that byte.
    const bool hasZeroByte = answer.find('\0') != std::string_view::npos;
    if (hasZeroByte || document.Parse(answer.data(), answer.size()).HasParseError()) {
        ReportBadAnswer("Failed to parse JSON response!", errorText);
        return certificates;
    }
    if (!document.IsObject()) {
        ReportBadAnswer("No 'certificates' member in JSON response!", errorText);
        return certificates;
    }
    // FindMember gives the first member of a name that occurs more than once.
    const auto member = document.FindMember("certificates");
    if (member == document.MemberEnd()) {
        ReportBadAnswer("No 'certificates' member in JSON response!", errorText);
        return certificates;
    }
    if (!member->value.IsArray()) {
        ReportBadAnswer("'certificates' member is not an array in JSON response!", errorText);
        return certificates;
    }
    for (const rapidjson::Value& element : member->value.GetArray()) {
        ReadElement(element, certificates, errorText);
    }
    return certificates;
}
