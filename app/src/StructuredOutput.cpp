#include "app/StructuredOutput.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/UtfConverter.h"

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void Text(JsonWriter& writer, const char* name, const std::string& value) {
    writer.Key(name);
    const std::string shown = UtfConverter::ToDisplayUtf8(value);
    writer.String(shown.c_str(), static_cast<rapidjson::SizeType>(shown.size()));
}

void TextOrNull(JsonWriter& writer, const char* name, const std::string& value) {
    if (value.empty()) {
        writer.Key(name);
        writer.Null();
    } else {
        Text(writer, name, value);
    }
}

void Certificate(JsonWriter& writer, const char* name,
                 const std::optional<CertificateRecord>& certificate) {
    writer.Key(name);
    if (!certificate) {
        writer.Null();
        return;
    }
    writer.StartObject();
    Text(writer, "fingerprint", certificate->fingerprint);
    Text(writer, "subject", certificate->subject);
    Text(writer, "issuer", certificate->issuer);
    TextOrNull(writer, "notBefore", certificate->notBefore);
    TextOrNull(writer, "notAfter", certificate->notAfter);
    Text(writer, "description", certificate->description);
    writer.EndObject();
}

void Header(JsonWriter& writer, const char* kind, int version) {
    writer.Key("kind");
    writer.String(kind);
    writer.Key("version");
    writer.Int(version);
}

std::string Finish(const rapidjson::StringBuffer& buffer) {
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

}  // namespace

RenewalCounts CountResults(const std::vector<RenewalRowRecord>& rows) {
    RenewalCounts counts;
    for (const RenewalRowRecord& row : rows) {
        if (row.result == "renewed") {
            ++counts.renewed;
        } else if (row.result == "failed") {
            ++counts.failed;
        } else {
            ++counts.skipped;
        }
    }
    return counts;
}

std::string WriteRenewalJson(const RenewalDocument& document) {
    const bool outcome = document.phase == "outcome";
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    Header(writer, "renewal", kRenewalDocumentVersion);
    Text(writer, "phase", document.phase);
    Text(writer, "store", document.store);
    Text(writer, "location", document.location);
    Text(writer, "source", document.source);
    writer.Key("rows");
    writer.StartArray();
    for (const RenewalRowRecord& row : document.rows) {
        writer.StartObject();
        writer.Key("row");
        writer.Uint64(row.row);
        Text(writer, "kind", row.kind);
        Certificate(writer, "old", row.oldCertificate);
        Certificate(writer, "new", row.newCertificate);
        Text(writer, "operation", row.operation);
        writer.Key("ticked");
        writer.Bool(row.ticked);
        if (row.label) Text(writer, "label", *row.label);
        if (row.identifier) Text(writer, "identifier", *row.identifier);
        if (outcome) {
            Text(writer, "result", row.result);
            TextOrNull(writer, "reason", row.reason);
            TextOrNull(writer, "destination", row.destination);
        }
        writer.EndObject();
    }
    writer.EndArray();
    if (outcome) {
        const RenewalCounts counts = CountResults(document.rows);
        writer.Key("counts");
        writer.StartObject();
        writer.Key("renewed");
        writer.Uint64(counts.renewed);
        writer.Key("failed");
        writer.Uint64(counts.failed);
        writer.Key("skipped");
        writer.Uint64(counts.skipped);
        writer.EndObject();
        TextOrNull(writer, "newPfxPath", document.newPfxPath);
    }
    writer.Key("exitStatus");
    writer.Int(document.exitStatus);
    writer.EndObject();
    return Finish(buffer);
}
