#pragma once

#include <string>
#include <vector>

// Every setting the program reads from its environment, in one place. There is no
// configuration file; an unset or empty variable means the default.
namespace Settings {

// CERTREFRESH_EVENT_LOG: a file that receives a copy of every event. Default: none.
std::string EventLogFile();

// CERTREFRESH_NSSDB: the NSS database of the personal store (a folder, "sql:" optional).
// Default: empty, meaning the databases found in the home folder (the shared one and the
// Firefox and Thunderbird profiles); sql:$HOME/.pki/nssdb for tidying after a card.
std::string NssDatabase();

// CERTREFRESH_PKCS11_MODULE: the card's PKCS#11 module. Default: the card vendor's module
// name, left to the dynamic loader's search.
std::string Pkcs11Module();
inline constexpr const char* kDefaultPkcs11Module = "libgtop11dotnet.so";

// The module tried when CERTREFRESH_PKCS11_MODULE is unset and the default cannot be loaded:
// p11-kit's proxy, which offers the slots of every module registered on the system. Empty
// when the variable is set: a chosen module is used alone.
std::string Pkcs11FallbackModule();
inline constexpr const char* kPkcs11ProxyModule = "p11-kit-proxy.so";

// CERTREFRESH_MODULE_TIMEOUT: the seconds a card module has to answer when it is tried in a
// process of its own before it is used. Default 10; at least 1.
int ModuleTimeoutSeconds();
inline constexpr int kDefaultModuleTimeoutSeconds = 10;

// CERTREFRESH_REPOSITORY_URL: the certificate repository's address (for staging and
// tests). Default: empty, meaning the built-in https address.
std::string RepositoryUrl();

// CERTREFRESH_CA_FILE: a PEM bundle of trust anchors added to the system's for the
// repository connection. Default: none.
std::string ExtraCaFile();

// XDG_STATE_HOME: where the program keeps what must outlive a run that was interrupted (the
// card's journal). Default: $HOME/.local/state; empty when neither is set.
std::string StateHome();

struct SettingInfo {
    const char* variable;
    const char* defaultValue;
    const char* meaning;
};
// The list above (and the locale variables), for --help texts.
const std::vector<SettingInfo>& AllSettings();

}  // namespace Settings
