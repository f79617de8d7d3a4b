#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkcs11/Cryptoki.h"

// How scripts name a token: by its label, or by a PKCS#11 URI (RFC 7512) with any of the
// attributes token, manufacturer, serial, model and slot-id. Slot positions change with the
// readers plugged in and, in some modules, with every start; these names do not.
struct TokenIdentity {
    std::string label;
    std::string manufacturer;
    std::string model;
    std::string serial;
    CK_SLOT_ID slotId = 0;
};

// The token's URI with every attribute, values percent-encoded as RFC 7512 asks.
std::string TokenUri(const TokenIdentity& token);

// What a --token value asks for. A value that starts with "pkcs11:" is a URI; anything
// else is a label.
class TokenName {
  public:
    // Nothing, with the reason in `error`, when a URI cannot be read (an attribute this
    // program does not know, a bad percent escape, a slot-id that is not a number).
    static std::optional<TokenName> Parse(const std::string& text, std::string& error);

    bool Matches(const TokenIdentity& token) const;

  private:
    std::optional<std::string> label_;
    std::optional<std::string> manufacturer_;
    std::optional<std::string> model_;
    std::optional<std::string> serial_;
    std::optional<CK_SLOT_ID> slotId_;
};

// The positions in `tokens` that `name` matches.
std::vector<size_t> MatchingTokens(const TokenName& name, const std::vector<TokenIdentity>& tokens);

// The one token among `tokens` that the --token value `text` names. Otherwise nothing, with
// the usage error in `error` (user-interface language, control characters escaped): the URI
// cannot be read; it fits no token (every token is listed as a URI); or it fits several
// (those are listed). Every way a token is chosen, for a renewal and for the check, asks
// this.
std::optional<size_t> FindNamedToken(const std::string& text,
                                     const std::vector<TokenIdentity>& tokens, std::string& error);
