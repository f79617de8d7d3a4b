/*
 * Loads the SoftHSM2 module and walks the slots that hold a token until one carries the wanted
 * label.
 */
#include "token/SoftHsmSession.h"

std::unique_ptr<PKCS11V220> OpenSoftHsm(const SoftHsmToken& token) {
    auto layer = CreatePKCS11(DynamicLibrary::Load(SoftHsmToken::kModulePath));
    if (!layer || !layer->IsInitialized() || !SelectTokenByLabel(*layer, token.label())) {
        return nullptr;
    }
    return layer;
}

bool SelectTokenByLabel(PKCS11Base& layer, const std::string& label) {
    for (const CK_SLOT_ID slot : layer.GetSlotList(true)) {
        // GetTokenInfo takes no slot, so each candidate is selected first; without a match the
        // last one stays selected.
        layer.SelectSlot(slot);
        const auto info = layer.GetTokenInfo();
        if (info && info->label == label) return true;
    }
    return false;
}
