/*
 * Writes a renewal run and a certificate check as JSON, and the check also as metrics in the
 * Prometheus text format. Each writer reads a finished document and returns one string, changing
 * nothing. Keys appear in the order of the calls, and a value that is absent is null under some
 * keys while other keys are left out altogether, so the choice between the helpers is part of the
 * format that readers depend on. The metrics are built as plain text and need their own escaping.
 */
#include "app/StructuredOutput.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <set>
#include <utility>

#include "common/DisplayText.h"
#include "common/UtfConverter.h"

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void Text(JsonWriter& writer, const char* name, const std::string& value) {
    writer.Key(name);
    const std::string shown = UtfConverter::ToDisplayUtf8(value);
    // The length is passed along, so a NUL inside the value does not cut it short.
    writer.String(shown.c_str(), static_cast<rapidjson::SizeType>(shown.size()));
}

// Here an empty string means that there is no value: the key is still written, with null. Text
// would write an empty string instead.
void TextOrNull(JsonWriter& writer, const char* name, const std::string& value) {
    if (value.empty()) {
        writer.Key(name);
        writer.Null();
    } else {
        Text(writer, name, value);
    }
}

// A certificate that is absent becomes null as a whole. In one that is present only the two dates
// can be null; the other fields are written even when empty.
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

// Called right after the root object is opened, so that a reader meets the kind and version before
// anything that depends on them.
void Header(JsonWriter& writer, const char* kind, int version) {
    writer.Key("kind");
    writer.String(kind);
    writer.Key("version");
    writer.Int(version);
}

// To be called once the root object is closed, since the buffer is taken as it stands. The newline
// ends the output as a complete line.
std::string Finish(const rapidjson::StringBuffer& buffer) {
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

}  // namespace

// Any result other than the two named ones counts as skipped, an empty one too, so the three
// counts add up to the number of rows. The results renewed, failed and two empty ones give 1, 1
// and 2.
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
    // One writer serves both phases. Any phase but this one gets the shorter form, without
    // results, counts or the path of a new file.
    const bool outcome = document.phase == "outcome";
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    Header(writer, "renewal", kRenewalDocumentVersion);
    Text(writer, "phase", document.phase);
    Text(writer, "store", document.store);
    Text(writer, "location", document.location);
    Text(writer, "source", document.source);
    TextOrNull(writer, "error", document.error);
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
        writer.Key("refused");
        writer.Bool(row.refused);
        if (row.refused) {
            Certificate(writer, "refusedCertificate", row.refusedCertificate);
            // In the outcome the code is written further down for every row, refused or not.
            // Writing it here as well would put the same key into one object twice.
            if (!outcome) TextOrNull(writer, "reasonCode", row.reasonCode);
        }
        writer.Key("signatureUnchecked");
        writer.Bool(row.signatureUnchecked);
        // These three keys are left out when there is no value, unlike the ones written as null.
        if (row.store) Text(writer, "store", *row.store);
        if (row.label) Text(writer, "label", *row.label);
        if (row.identifier) Text(writer, "identifier", *row.identifier);
        if (outcome) {
            Text(writer, "result", row.result);
            TextOrNull(writer, "reason", row.reason);
            TextOrNull(writer, "reasonCode", row.reasonCode);
            writer.Key("alreadyThere");
            writer.Bool(row.alreadyThere);
            TextOrNull(writer, "destination", row.destination);
            TextOrNull(writer, "storeName", row.storeName);
            TextOrNull(writer, "newPfxPath", row.newFile);
        }
        writer.EndObject();
    }
    writer.EndArray();
    if (outcome) {
        // Counted from the same rows that were just written, so the totals cannot disagree with
        // them.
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
        TextOrNull(writer, "newPfxPath", document.newFile);
    }
    writer.Key("notRead");
    writer.StartArray();
    for (const NotReadRecord& store : document.notRead) {
        writer.StartObject();
        Text(writer, "store", store.store);
        Text(writer, "reason", store.reason);
        TextOrNull(writer, "reasonCode", store.reasonCode);
        writer.EndObject();
    }
    writer.EndArray();
    writer.Key("exitStatus");
    writer.Int(document.exitStatus);
    writer.EndObject();
    return Finish(buffer);
}

namespace {

// Only a missing value becomes null. Zero and negative numbers are written as they are, so no time
// left stays distinct from an unknown time.
void OptionalNumber(JsonWriter& writer, const char* name, const std::optional<long long>& value) {
    writer.Key(name);
    if (value) {
        writer.Int64(*value);
    } else {
        writer.Null();
    }
}

// A label value of the exposition format: control and hidden characters as visible escapes
// (a raw CR or NUL breaks the collector's parser), then backslash and double quote escaped.
std::string LabelValue(const std::string& text) {
    std::string escaped;
    // The second step works on the result of the first, so a backslash that the first step put in
    // is doubled too, and a collector that undoes the label escaping gets the visible escape back.
    // A value of a"b\c comes out as a\"b\\c.
    for (const char c : VtrCommon::EscapeControlCharacters(text)) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '"':
                escaped += "\\\"";
                break;
            case '\n':
                escaped += "\\n";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// Opens one metric and has to come before its samples, once for each name. The help text goes in
// unescaped, so it must not contain a backslash or a line break.
void Metric(std::string& text, const char* name, const char* help) {
    text += std::string("# HELP ") + name + " " + help + "\n";
    text += std::string("# TYPE ") + name + " gauge\n";
}

}  // namespace

std::string WriteCheckJson(const CheckDocument& document) {
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    Header(writer, "check", kCheckDocumentVersion);
    Text(writer, "checkedAt", document.checkedAt);
    writer.Key("warnDays");
    writer.Int(document.warnDays);
    Text(writer, "source", document.source);
    Text(writer, "result", document.result);
    TextOrNull(writer, "error", document.error);
    writer.Key("rows");
    writer.StartArray();
    for (const CheckRowRecord& row : document.rows) {
        writer.StartObject();
        Text(writer, "store", row.store);
        Text(writer, "storeKind", row.storeKind);
        Text(writer, "location", row.location);
        Certificate(writer, "certificate", row.certificate);
        Certificate(writer, "renewal", row.renewal);
        // Both keys appear only together with a reason code, while the renewal above is always
        // written, as null if need be.
        if (!row.reasonCode.empty()) {
            Certificate(writer, "refusedRenewal", row.refusedRenewal);
            Text(writer, "reasonCode", row.reasonCode);
        }
        Text(writer, "state", row.state);
        Text(writer, "status", row.status);
        OptionalNumber(writer, "secondsLeft", row.secondsLeft);
        OptionalNumber(writer, "daysLeft", row.daysLeft);
        writer.EndObject();
    }
    writer.EndArray();
    writer.Key("exitStatus");
    writer.Int(document.exitStatus);
    writer.EndObject();
    return Finish(buffer);
}

std::string WriteCheckPrometheus(const CheckDocument& document) {
    // One series per store and certificate: the same certificate in two stores is two
    // series, a certificate listed twice in one store is one.
    std::vector<const CheckRowRecord*> series;
    std::set<std::pair<std::string, std::string>> seen;
    for (const CheckRowRecord& row : document.rows) {
        // Rows without a certificate or an expiry time get no series. The code below relies on
        // this, as it reads both through the pointers without asking again.
        if (!row.certificate || !row.notAfterTime) continue;
        // The insertion fails for a pair seen before, so the first row of a duplicate gives the
        // series its state and time. The pointers lead into document.rows, which outlives them.
        if (seen.emplace(row.store, row.certificate->fingerprint).second) series.push_back(&row);
    }
    const std::string user = "user=\"" + LabelValue(document.user) + "\"";
    // The three metrics per certificate share this label set, so their series can be matched with
    // each other in a query.
    auto labels = [&user](const CheckRowRecord& row) {
        return "{" + user + ",store=\"" + LabelValue(row.store) + "\",subject=\"" +
               LabelValue(row.certificate->subject) + "\",issuer=\"" +
               LabelValue(row.certificate->issuer) + "\",fingerprint=\"" +
               LabelValue(row.certificate->fingerprint) + "\"}";
    };
    // Any result but this one counts as a finished lookup.
    const bool lookedUp = document.result != "stopped";
    std::string text;
    // Written for every certificate read, also when the lookup failed: alerts compute the
    // time left at evaluation (`... - time()`).
    Metric(text, "certrefresh_certificate_expiry_timestamp_seconds",
           "The certificate's notAfter as Unix time.");
    for (const CheckRowRecord* row : series) {
        text += "certrefresh_certificate_expiry_timestamp_seconds" + labels(*row) + " " +
                std::to_string(*row->notAfterTime) + "\n";
    }
    Metric(text, "certrefresh_certificate_renewal_waiting",
           "1 when the repository holds a renewed certificate waiting to be installed, else 0; "
           "absent when the lookup failed.");
    // After a stopped lookup the heading stays without samples: a 0 would claim that nothing is
    // waiting, which is not known.
    if (lookedUp) {
        for (const CheckRowRecord* row : series) {
            text += "certrefresh_certificate_renewal_waiting" + labels(*row) + " " +
                    (row->state == "renewal-waiting" ? "1" : "0") + "\n";
        }
    }
    Metric(text, "certrefresh_certificate_renewal_refused",
           "1 when the repository holds a certificate for the key that was refused (it does not "
           "verify as the authority's), else 0; absent when the lookup failed.");
    if (lookedUp) {
        // A row has a single state, so a series is never 1 both here and in the metric above. Any
        // other state gives 0 in both.
        for (const CheckRowRecord* row : series) {
            text += "certrefresh_certificate_renewal_refused" + labels(*row) + " " +
                    (row->state == "renewal-refused" ? "1" : "0") + "\n";
        }
    }
    size_t notChecked = 0;
    // Each comparison adds 0 or 1. All rows are counted here and not just the series, because a
    // row without a certificate has no series but may still be one that was not checked.
    for (const CheckRowRecord& row : document.rows) notChecked += row.state == "not-checked";
    // The space at the end separates the labels from the value, so the values below are appended
    // directly.
    const std::string userOnly = "{" + user + "} ";
    Metric(text, "certrefresh_check_stores_not_checked",
           "Stores the check could not read (a PFX file without its password, a database or "
           "card module that cannot be opened).");
    text += "certrefresh_check_stores_not_checked" + userOnly + std::to_string(notChecked) + "\n";
    Metric(text, "certrefresh_check_success",
           "1 when the renewed certificates could be looked up, 0 when the check stopped.");
    // Like the count above and the time below, this is written also for a stopped check, so a
    // failed run still leaves a sample to alert on.
    text += "certrefresh_check_success" + userOnly + (lookedUp ? "1" : "0") + "\n";
    Metric(text, "certrefresh_check_last_run_timestamp_seconds",
           "When the check ran, as Unix time.");
    text += "certrefresh_check_last_run_timestamp_seconds" + userOnly +
            std::to_string(document.checkedAtTime) + "\n";
    return text;
}
