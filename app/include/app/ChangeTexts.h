#pragma once

#include <cstddef>
#include <string>

#include "app/RenewalOutcome.h"

class ProposalModel;

// What became of a change, as people read it in the current language. The texts are not
// escaped: callers escape the whole text for a terminal or a file.

// Where a change puts the new certificate: "the new file …", "the file …", "the personal
// store …" or "the token "…"". A personal store is named as people know it (`storeName`,
// "Firefox — default-release") when it has such a name, else by its folder.
std::string ChangePlaceText(ChangePlace place, const std::string& where,
                            const std::string& storeName = {});

// A change that found the renewed certificate already in its place: "already there: the
// renewed certificate was already in <place>".
std::string ChangeAlreadyThereText(ChangePlace place, const std::string& where,
                                   const std::string& storeName = {});

// The line of a change that found its renewal already there: "Already there: <old
// certificate> (<old fingerprint>), new certificate <new fingerprint> in <place>".
std::string ChangeAlreadyThereLine(const std::string& oldText, const std::string& oldFingerprint,
                                   const std::string& newFingerprint, ChangePlace place,
                                   const std::string& where, const std::string& storeName = {});

// What tells a row's old certificate apart: its fingerprint; for a card key without a
// certificate, the key's label ("the key labelled "…""); "-" otherwise.
std::string OldCertificateMark(const ProposalModel& model, size_t row);

// A store the run skipped: "<store> was skipped: <reason>".
std::string SkippedStoreText(const SkippedStore& store);

// A failed change of `model`'s row: "Failed: <old certificate> (<OldCertificateMark>) in <place>:
// <reason>".
std::string ChangeFailureText(const ProposalModel& model, const AppliedChange& change);
