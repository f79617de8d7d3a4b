// Reads the token content through the fault-injecting Cryptoki module, whose objects,
// attribute lengths and failing calls all come from the input.
//
// Input: a rule count byte (low two bits), then per rule four bytes (function, skip,
// times, result); then objects until the input ends, each a class byte, an attribute count
// byte (low three bits) and per attribute a type byte, a flags byte (bit 0: the module
// reports CK_UNAVAILABLE_INFORMATION as its length; bit 1: it reports a length taken from
// the next two bytes, high byte first; bit 2: the value is empty), then a two-byte length
// (high byte first) and that many value bytes. A fifth class byte value gives an object of a class
// nobody searches for.
#include <dlfcn.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzTarget.h"
#include "fault/FaultModule.h"
#include "pkcs11/PKCS11V220.h"
#include "platform/DynamicLibrary.h"

namespace {

class InputReader {
  public:
    InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool AtEnd() const { return position_ >= size_; }
    uint8_t Byte() { return AtEnd() ? 0 : data_[position_++]; }
    fault::Bytes Take(size_t count) {
        const size_t available = std::min(count, size_ - std::min(size_, position_));
        fault::Bytes bytes(data_ + position_, data_ + position_ + available);
        position_ += available;
        return bytes;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

constexpr std::array kFunctions = {"C_FindObjectsInit", "C_FindObjects", "C_GetAttributeValue",
                                   "C_FindObjectsFinal", "C_GetObjectSize"};
constexpr std::array<CK_RV, 5> kResults = {CKR_GENERAL_ERROR, CKR_DEVICE_REMOVED,
                                           CKR_BUFFER_TOO_SMALL, CKR_ATTRIBUTE_TYPE_INVALID,
                                           CKR_OK};
constexpr std::array<CK_OBJECT_CLASS, 5> kClasses = {CKO_CERTIFICATE, CKO_PUBLIC_KEY,
                                                     CKO_PRIVATE_KEY, CKO_DATA, CKO_SECRET_KEY};
constexpr std::array<CK_ATTRIBUTE_TYPE, 14> kAttributes = {CKA_ID,
                                                           CKA_LABEL,
                                                           CKA_VALUE,
                                                           CKA_KEY_TYPE,
                                                           CKA_ENCRYPT,
                                                           CKA_VERIFY,
                                                           CKA_WRAP,
                                                           CKA_EXTRACTABLE,
                                                           CKA_APPLICATION,
                                                           CKA_MODULUS,
                                                           CKA_PUBLIC_EXPONENT,
                                                           CKA_EC_PARAMS,
                                                           CKA_EC_POINT,
                                                           CKA_CLASS};

fault::Control* gControl = nullptr;

void ScriptRules(InputReader& input) {
    const int count = input.Byte() & 0x03;
    for (int i = 0; i < count; ++i) {
        const char* function = kFunctions[input.Byte() % kFunctions.size()];
        const int skip = input.Byte() & 0x0f;
        const int times = (input.Byte() & 0x03) + 1;
        const CK_RV rv = kResults[input.Byte() % kResults.size()];
        gControl->FailCall(function, rv, skip, times);
    }
}

void ScriptObjects(InputReader& input) {
    while (!input.AtEnd()) {
        fault::FakeObject object;
        CK_OBJECT_CLASS objectClass = kClasses[input.Byte() % kClasses.size()];
        fault::Bytes classBytes(sizeof objectClass);
        std::memcpy(classBytes.data(), &objectClass, sizeof objectClass);
        object.attributes.push_back({CKA_CLASS, classBytes, std::nullopt});
        const int count = input.Byte() & 0x07;
        for (int i = 0; i < count; ++i) {
            fault::FakeAttribute attribute;
            attribute.type = kAttributes[input.Byte() % kAttributes.size()];
            const uint8_t flags = input.Byte();
            if (flags & 0x01) attribute.reportedLength = CK_UNAVAILABLE_INFORMATION;
            if (flags & 0x02) {
                const CK_ULONG high = input.Byte();
                attribute.reportedLength = (high << 8) | input.Byte();
            }
            if (!(flags & 0x04)) {
                const size_t high = input.Byte();
                attribute.value = input.Take((high << 8) | input.Byte());
            }
            object.attributes.push_back(std::move(attribute));
        }
        gControl->AddObject(object);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Kept loaded for the whole process: the module's state lives as long as it is loaded.
    void* handle = dlopen(CERTREFRESH_FUZZ_FAULT_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) std::abort();
    auto* getControl = reinterpret_cast<fault::Control* (*)()>(dlsym(handle, "FaultModuleControl"));
    if (getControl == nullptr) std::abort();
    gControl = getControl();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gControl->Reset();
    InputReader input(data, size);
    ScriptRules(input);
    ScriptObjects(input);

    auto token = CreatePKCS11(DynamicLibrary::Load(CERTREFRESH_FUZZ_FAULT_MODULE));
    if (!token || !token->IsLoaded()) std::abort();
    token->SelectSlot(1);
    if (token->OpenSession(false)) {
        auto content = token->ReadTokenContent();
        if (content) {
            for (const auto& [handle, certificate] : content->certificates) {
                (void)certificate.GetFingerprint();
            }
        }
        token->CloseSession();
    }
    return 0;
}
