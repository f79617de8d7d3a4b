#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pkcs11/Cryptoki.h"

// Card modules are other people's code: before one is trusted inside this process it is
// loaded and asked for its slots and tokens in a child process (certrefresh-module-probe)
// that may crash or hang on its own. Only a module that answered is loaded here, and only
// when its token was chosen.

// An object a token reading in the helper found: its class, its handle and the attribute
// values it read for the class (see ReadModuleTokens); an absent value ("-") is empty.
struct ProbedObject {
    CK_OBJECT_CLASS objectClass = 0;
    CK_OBJECT_HANDLE handle = 0;
    std::vector<ByteString> values;
    std::vector<bool> present;  // per value: false where the module gave none
};

// A token as the module's probe reported it.
struct ProbedToken {
    CK_SLOT_ID slot = 0;
    CK_FLAGS flags = 0;  // CK_TOKEN_INFO.flags
    std::string label;
    std::string slotDescription;
    // What names the token in a PKCS#11 URI, as CK_TOKEN_INFO has it (blanks trimmed).
    std::string manufacturer;
    std::string model;
    std::string serial;
    // ReadModuleTokens: the module's answer to opening the read-only session (absent when
    // the token was not read), and the objects read in it.
    std::optional<CK_RV> session;
    std::vector<ProbedObject> objects;
};

struct ModuleProbeResult {
    std::string path;
    bool passed = false;
    // The loader refused the file (not found, not a library): nothing of it ran.
    bool notLoaded = false;
    // What went wrong, in English: "stopped answering in C_GetSlotList after 10 s",
    // "crashed in C_Initialize (signal 11)", "C_GetSlotList failed: 0x00000005",
    // "cannot be loaded: <the loader's reason>".
    std::string failure;
    std::vector<ProbedToken> tokens;
};

// The time a module has to answer, CERTREFRESH_MODULE_TIMEOUT seconds (default 10).
std::chrono::milliseconds ModuleProbeTimeout();

// Loads `path` in a child process and lists its slots with a token; at most `timeout`.
ModuleProbeResult ProbeModule(const std::string& path, std::chrono::milliseconds timeout);

// ProbeModule that also reads, in the same child and the same time, the certificates,
// public keys (with their RSA or EC numbers) and private keys of every token a renewal
// could change, in a read-only session without login: the check reads tokens this way, so
// that no module code runs in its own process.
ModuleProbeResult ReadModuleTokens(const std::string& path, std::chrono::milliseconds timeout);

// Only whether the file loads (as a library, calling nothing), in a child process.
ModuleProbeResult ProbeModuleLoads(const std::string& path, std::chrono::milliseconds timeout);

// The modules registered with p11-kit for this user (system and user registry), by path,
// read from p11-kit's configuration files without loading any of them (ModuleRegistry.cpp).
// `failure` says why the list could not be read.
struct RegisteredModules {
    bool read = false;
    std::string failure;
    std::vector<std::string> paths;
};
RegisteredModules ListRegisteredModules(std::chrono::milliseconds timeout);

// Whether `path` names p11-kit's proxy, which would load every registered module at once.
bool IsP11KitProxy(const std::string& path);

// The path of the helper program: beside the running executable, then the build tree's,
// then the installed one.
std::string ModuleProbeProgram();
