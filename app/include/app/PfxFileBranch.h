#pragma once

#include "app/RenewalRun.h"
#include "app/UserInterface.h"

// Collects the renewal candidate of a PFX/P12 file: asks for the file, finds its password
// (none, the empty password, or one the person types, asked again after a wrong one),
// takes the certificate that belongs to the file's private key and keeps it when one of
// the run's accepted issuers issued it. On success the run holds the candidate, its key
// identifier, the password and a PFX source. On failure the message was shown (none for a
// cancelled prompt) and false is returned. The file is only read, and closed again.
bool CollectFromPfxFile(RenewalRun& run, UserInterface& ui);
