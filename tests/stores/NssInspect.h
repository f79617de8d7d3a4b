#pragma once

#include <string>

// Looks into an NSS database with NSS itself, for what certutil cannot show.
struct NssKeyReport {
    int keys = 0;
    int orphaned = 0;  // private keys with no certificate
    bool opened = false;
};

// `database` with the "sql:" prefix; `password` for a protected database.
NssKeyReport InspectNssKeys(const std::string& database, const std::string& password = "");
