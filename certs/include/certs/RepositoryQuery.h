#pragma once

#include <string>
#include <string_view>

#include "certs/CertificateSet.h"
#include "certs/RenewalFilter.h"
#include "platform/HttpTransport.h"

// The certification authority's certificate repository: one HTTPS POST with the search
// form, a JSON answer with the certificates in PEM form.

// Request path on the repository host.
inline constexpr const char* kRepositoryPath = "/razavevozedtar/certsearch_json.php?func=search";
inline constexpr const char* kRepositoryUserAgent = "VeltranoKeysmith/1.5.1.0";
// An answer longer than this is not read: a broken or hostile server cannot exhaust memory.
inline constexpr std::size_t kMaxRepositoryAnswerBytes = 64u * 1024 * 1024;

// The address asked: "https://<build-time host>" plus the path, unless the environment
// variable CERTREFRESH_REPOSITORY_URL is set. Its value is used as the whole address; a
// value without a path (or with "/" alone) is a base address and gets the path appended.
std::string GetRepositoryUrl();

// The address as events, documents, reports and messages show it: a user name or password
// it carries ("https://user:secret@host/...") is left out, since none of those texts may
// hold a secret.
std::string RepositoryAddressForDisplay();
std::string WithoutCredentials(std::string_view url);

// Sends `body` (the form text built by the workflow) and returns the certificates of the
// answer, owned by the caller. `errorText` (passed in empty) receives the user's message
// when the exchange or the answer failed; every failure is also written to the event log.
// Extra trust anchors for the server come from the PEM file named by CERTREFRESH_CA_FILE.
// The exchange ends after the transport's time-outs, or within a second of a request on
// `cancellation`: then nothing is returned, `errorText` stays empty and no error is logged.
// With a filter, each certificate of the answer is kept or left out as it is decoded.
OwnedCertificateSet QueryRepository(const std::string& body, std::string& errorText,
                                    const Cancellation* cancellation = nullptr,
                                    RenewalFilter* filter = nullptr);

// The same over the given transport (tests put a scripted one here).
OwnedCertificateSet QueryRepository(const std::string& body, std::string& errorText,
                                    IHttpTransport& transport,
                                    const Cancellation* cancellation = nullptr,
                                    RenewalFilter* filter = nullptr);
