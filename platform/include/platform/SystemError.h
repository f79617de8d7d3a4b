#pragma once

#include <functional>
#include <optional>
#include <string>

// The user-facing description of a platform error number: the system's own text
// followed by "(Errorcode: 0x%X)" on the next line, or the code text alone when the
// number has no system text. errno values get strerror's text; other sources (NSS's
// negative codes) register a provider.
std::string GetSystemErrorText(long errorNumber);

using ErrorTextProvider = std::function<std::optional<std::string>(long errorNumber)>;
void AddErrorTextProvider(ErrorTextProvider provider);
