#include "certs/RepositoryAnswer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/StringTable.h"
#include "platform/CappedEvents.h"
#include "platform/EventLog.h"

namespace {

constexpr unsigned kStringBadServerResponse = 312;
constexpr const char* kNoPemMember = "No 'PEM' member in JSON response!";
constexpr const char* kPemNotString = "'PEM' member is not a string in JSON response!";
constexpr const char* kBadPem = "Failed to get certificate from JSON!";

void ReportBadAnswer(const char* eventText, std::string& errorText) {
    ReportEvent(EVENTLOG_ERROR_TYPE, eventText);
    errorText = VtrCommon::LoadString(kStringBadServerResponse);
}

// A certificate never needs a password. Refusing here keeps an encrypted block sent by the
// server from prompting on the terminal, as the library's default callback would.
int RefusePassword(char*, int, int, void*) {
    return 0;
}

// What one element of the "certificates" array turned out to be.
// LeftOut: a certificate the run's filter did not keep.
enum class ElementOutcome : std::uint8_t {
    Certificate,
    NoPem,
    PemNotString,
    BadPem,
    Skipped,
    LeftOut
};

// The DER of a text that is exactly one certificate block as the library writes it: the
// armour lines, base64 lines of at most 64 characters, "\n" line ends (the last one may be
// missing). Nothing for any other text. Answers hold thousands of these; decoding them here
// spares a memory BIO and the library's line-by-line PEM reader each, which find the same
// bytes.
std::optional<std::vector<unsigned char>> PlainBlockDer(std::string_view pem) {
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----\n";
    constexpr std::string_view kEnd = "\n-----END CERTIFICATE-----";
    if (pem.ends_with('\n')) pem.remove_suffix(1);
    if (!pem.starts_with(kBegin) || !pem.ends_with(kEnd)) return std::nullopt;
    const std::string_view body =
        pem.substr(kBegin.size(), pem.size() - kBegin.size() - kEnd.size());
    std::string base64;
    base64.reserve(body.size());
    size_t lineLength = 0;
    for (const char c : body) {
        if (c == '\n') {
            if (lineLength == 0) return std::nullopt;
            lineLength = 0;
            continue;
        }
        const bool inAlphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
        if (!inAlphabet || ++lineLength > 64) return std::nullopt;
        base64 += c;
    }
    if (base64.empty() || base64.size() % 4 != 0) return std::nullopt;
    const size_t firstPad = base64.find('=');
    size_t padding = 0;
    if (firstPad != std::string::npos) {
        padding = base64.size() - firstPad;
        if (padding > 2 || base64.find_first_not_of('=', firstPad) != std::string::npos) {
            return std::nullopt;
        }
    }
    std::vector<unsigned char> der(base64.size() / 4 * 3);
    const int decoded =
        EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                        static_cast<int>(base64.size()));
    if (decoded < 0 || static_cast<size_t>(decoded) != der.size()) return std::nullopt;
    der.resize(der.size() - padding);
    return der;
}

// Reads the first certificate block of a PEM text; nullptr when there is none.
X509Ptr ReadPemCertificate(std::string_view pem, ElementOutcome& outcome) {
    if (const std::optional<std::vector<unsigned char>> der = PlainBlockDer(pem)) {
        const unsigned char* cursor = der->data();
        X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der->size())));
        ERR_clear_error();
        outcome = certificate ? ElementOutcome::Certificate : ElementOutcome::BadPem;
        return certificate;
    }
    // Without an armour line there is nothing to decode: a flood of such strings costs no
    // library call each.
    if (pem.find("-----BEGIN ") == std::string_view::npos) {
        outcome = ElementOutcome::BadPem;
        return nullptr;
    }
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        outcome = ElementOutcome::Skipped;
        return nullptr;
    }
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, RefusePassword, nullptr));
    ERR_clear_error();
    outcome = certificate ? ElementOutcome::Certificate : ElementOutcome::BadPem;
    return certificate;
}

// Reads the answer as a stream of parse events, keeping only what the answer's shape uses:
// {"certificates": [{"PEM": "..."}, ...]}. No document tree is built, so memory stays in
// proportion to the certificates found, and nesting deeper than the shape needs (with room
// for members that are not read) stops the parse before it goes any deeper. Each element
// of the array leaves one outcome, in order; the events for them are written only once the
// whole text has parsed, as a bad answer reports nothing but its parse failure.
class AnswerReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, AnswerReader> {
  public:
    static constexpr size_t kMaxNestingDepth = 32;

    bool Null() { return Value(Kind::Other); }
    bool Bool(bool) { return Value(Kind::Other); }
    bool Int(int) { return Value(Kind::Other); }
    bool Uint(unsigned) { return Value(Kind::Other); }
    bool Int64(int64_t) { return Value(Kind::Other); }
    bool Uint64(uint64_t) { return Value(Kind::Other); }
    bool Double(double) { return Value(Kind::Other); }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return Value(Kind::Other); }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        return Value(Kind::String, std::string_view(text, length));
    }
    explicit AnswerReader(RenewalFilter* filter) : filter_(filter) {}

    bool StartObject() { return Value(Kind::Object); }
    bool StartArray() { return Value(Kind::Array); }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        const std::string_view name(text, length);
        pending_ = Slot::None;
        if (open_.back() == Role::Root && !certificatesSeen_ && name == "certificates") {
            pending_ = Slot::Certificates;
        } else if (open_.back() == Role::Element && !pemSeen_ && name == "PEM") {
            pending_ = Slot::Pem;
        }
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return End(); }
    bool EndArray(rapidjson::SizeType) { return End(); }

    bool rootIsObject() const { return rootIsObject_; }
    bool certificatesSeen() const { return certificatesSeen_; }
    bool certificatesIsArray() const { return certificatesIsArray_; }
    const std::vector<ElementOutcome>& outcomes() const { return outcomes_; }
    std::vector<X509Ptr>& certificates() { return certificates_; }

  private:
    enum class Kind { Object, Array, String, Other };
    // What an open object or array is to the answer.
    enum class Role { Root, Certificates, Element, Other };
    // What the value after the last member name is.
    enum class Slot { None, Certificates, Pem };

    bool Value(Kind kind, std::string_view text = {}) {
        const Slot slot = pending_;
        pending_ = Slot::None;
        Role role = Role::Other;
        if (open_.empty()) {
            rootIsObject_ = kind == Kind::Object;
            role = Role::Root;
        } else if (open_.back() == Role::Root && slot == Slot::Certificates) {
            certificatesSeen_ = true;
            certificatesIsArray_ = kind == Kind::Array;
            role = Role::Certificates;
        } else if (open_.back() == Role::Certificates) {
            if (kind == Kind::Object) {
                role = Role::Element;
                pemSeen_ = false;
            } else {
                outcomes_.push_back(ElementOutcome::NoPem);
            }
        } else if (open_.back() == Role::Element && slot == Slot::Pem) {
            pemSeen_ = true;
            if (kind == Kind::String) {
                TakePem(text);
            } else {
                outcomes_.push_back(ElementOutcome::PemNotString);
            }
        }
        if (kind != Kind::Object && kind != Kind::Array) return true;
        if (open_.size() == kMaxNestingDepth) return false;  // ends the parse as failed
        open_.push_back(role);
        return true;
    }

    bool End() {
        if (open_.back() == Role::Element && !pemSeen_) outcomes_.push_back(ElementOutcome::NoPem);
        open_.pop_back();
        return true;
    }

    void TakePem(std::string_view text) {
        // The text ends at its first zero character, as a C string would.
        text = text.substr(0, text.find('\0'));
        ElementOutcome outcome = ElementOutcome::Skipped;
        X509Ptr certificate = ReadPemCertificate(text, outcome);
        if (certificate && filter_ != nullptr && !filter_->Keeps(certificate.get())) {
            certificate.reset();
            outcome = ElementOutcome::LeftOut;
        }
        if (certificate) certificates_.push_back(std::move(certificate));
        outcomes_.push_back(outcome);
    }

    RenewalFilter* filter_;
    std::vector<Role> open_;
    Slot pending_ = Slot::None;
    bool rootIsObject_ = false;
    bool certificatesSeen_ = false;
    bool certificatesIsArray_ = false;
    bool pemSeen_ = false;
    std::vector<ElementOutcome> outcomes_;
    std::vector<X509Ptr> certificates_;
};

bool Parse(std::string_view answer, AnswerReader& reader) {
    // The parser stops at a zero byte as if the text ended there; such an answer is not a
    // JSON document, so it fails as a whole instead of being read up to that byte.
    if (answer.find('\0') != std::string_view::npos) return false;
    rapidjson::MemoryStream memory(answer.data(), answer.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);
    rapidjson::Reader parser;
    // Iterative: the parser's own depth never grows the call stack.
    return !parser.Parse<rapidjson::kParseIterativeFlag>(stream, reader).IsError();
}

}  // namespace

OwnedCertificateSet ParseRepositoryAnswer(std::string_view answer, std::string& errorText,
                                          RenewalFilter* filter) {
    OwnedCertificateSet certificates;
    AnswerReader reader(filter);
    if (!Parse(answer, reader)) {
        ReportBadAnswer("Failed to parse JSON response!", errorText);
        return certificates;
    }
    if (!reader.rootIsObject() || !reader.certificatesSeen()) {
        ReportBadAnswer("No 'certificates' member in JSON response!", errorText);
        return certificates;
    }
    if (!reader.certificatesIsArray()) {
        ReportBadAnswer("'certificates' member is not an array in JSON response!", errorText);
        return certificates;
    }
    CappedEventReporter events;
    auto found = reader.certificates().begin();
    for (const ElementOutcome outcome : reader.outcomes()) {
        switch (outcome) {
            case ElementOutcome::Certificate:
                certificates.Insert(std::move(*found++));
                break;
            case ElementOutcome::NoPem:
                events.Report(EVENTLOG_ERROR_TYPE, kNoPemMember);
                errorText = VtrCommon::LoadString(kStringBadServerResponse);
                break;
            case ElementOutcome::PemNotString:
                events.Report(EVENTLOG_ERROR_TYPE, kPemNotString);
                errorText = VtrCommon::LoadString(kStringBadServerResponse);
                break;
            case ElementOutcome::BadPem:
                events.Report(EVENTLOG_WARNING_TYPE, kBadPem);
                break;
            case ElementOutcome::Skipped:
            case ElementOutcome::LeftOut:
                break;
        }
    }
    return certificates;
}
