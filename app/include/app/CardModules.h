#pragma once

#include <string>
#include <vector>

#include "pkcs11/ModuleProbe.h"

// The card's PKCS#11 module: CERTREFRESH_PKCS11_MODULE when set and not empty, otherwise
// the vendor's module name "libgtop11dotnet.so", left to the dynamic loader's search.
std::string Pkcs11ModulePath();

// The card modules a run may use, each tried first in a process of its own. p11-kit's
// proxy is never loaded here: it would load every registered module at once, so each
// module of p11-kit's registry is tried on its own instead.
struct CardModules {
    std::vector<ModuleProbeResult> answered;  // usable, with the tokens they reported
    std::vector<ModuleProbeResult> leftOut;   // crashed, hung or failed: never loaded here
    // When no file could even be loaded: "cannot load <path> (<reason>)", joined by "; ".
    std::string loadFailures;
};

// Tries `modulePath`, and `fallbackPath` when the first cannot be loaded at all. Each
// module left out is reported with a warning event naming its file and what happened. With
// `readTokens` the same child also reads every renewable token's public objects
// (ReadModuleTokens), within the same time.
CardModules FindCardModules(const std::string& modulePath, const std::string& fallbackPath,
                            bool readTokens = false);

// A token a renewal can change: initialised and not write-protected (this leaves out the
// read-only trust anchors p11-kit offers).
bool IsRenewableToken(const ProbedToken& token);

// "<file>: stopped answering in C_GetSlotList after 10 s", for messages.
std::string LeftOutText(const ModuleProbeResult& module);
