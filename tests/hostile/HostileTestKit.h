#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "CliTestKit.h"

// certrefresh-cli against hostile input. A run that hangs is killed after a generous
// while, so that a regression fails the test instead of holding the suite.
class HostileCliTest : public CliTest {
  protected:
    Run RunBounded(const std::vector<std::string>& arguments, const std::string& input = "");

    // Events of one type whose text starts with `prefix`.
    std::vector<std::string> EventsStartingWith(const std::string& type,
                                                const std::string& prefix) const;
    // True when `text` holds no byte that drives a terminal: C0 controls other than the line
    // end, DEL, the C1 controls and the bidirectional overrides (in UTF-8).
    static bool IsTerminalSafe(const std::string& text);
};

// Where a PKCS#12 file keeps an iteration count.
enum class IterationSite {
    Mac,              // the integrity MAC
    CertificateSafe,  // the encrypted safe that holds the certificates
    KeyBag            // the shrouded key bag (in an unencrypted safe)
};

// Copies a PKCS#12 file made by the openssl command with `password`, with the iteration
// count at `site` set to `count`. Nothing is derived with the new count. For the key bag
// the MAC is made again (2048 rounds) so that the password still opens the copy.
void RewriteIterationCount(const std::filesystem::path& from, const std::filesystem::path& to,
                           IterationSite site, std::uint64_t count, const std::string& password);
