#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fault/FaultModuleHandle.h"
#include "pkcs11/PKCS11V220.h"
#include "support/TempDir.h"
#include "token/EventCapture.h"

// Tests over the fault-injecting module: events captured, module state reset, helpers to
// build the layer and read back what the module received.
class FaultModuleTest : public ::testing::Test {
  protected:
    std::unique_ptr<PKCS11V220> Create() {
        return CreatePKCS11(DynamicLibrary::Load(module.path()));
    }

    // A bound, initialized object with slot 1 selected and a read/write session open; the
    // calls and events so far are forgotten.
    std::unique_ptr<PKCS11V220> CreateWithSession() {
        auto token = Create();
        token->SelectSlot(1);
        EXPECT_TRUE(token->OpenSession(true));
        module->ClearCalls();
        events.Clear();
        return token;
    }

    // A copy of the module under a file name of its own. A module whose function list
    // could not be obtained stays loaded for the life of the process, so tests that watch
    // unloading use a fresh copy.
    std::string PrivateModuleCopy() {
        const std::string path = (copies_ / "fault-module-copy.so").string();
        std::filesystem::copy_file(CERTREFRESH_FAULT_MODULE, path,
                                   std::filesystem::copy_options::overwrite_existing);
        return path;
    }

    std::vector<fault::RecordedCall> CallsOf(const std::string& function) const {
        std::vector<fault::RecordedCall> selected;
        for (auto& call : module->GetCalls()) {
            if (call.function == function) selected.push_back(call);
        }
        return selected;
    }

    std::vector<std::string> CallNames() const {
        std::vector<std::string> names;
        for (auto& call : module->GetCalls()) names.push_back(call.function);
        return names;
    }

    EventCapture events;
    FaultModuleHandle module;

  private:
    TestSupport::TempDir copies_{"certrefresh-module"};
};

inline fault::Bytes BytesOf(const std::string& text) {
    return fault::Bytes(text.begin(), text.end());
}

inline fault::Bytes UlongBytes(CK_ULONG value) {
    fault::Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

inline fault::FakeAttribute Attribute(CK_ATTRIBUTE_TYPE type, fault::Bytes value) {
    return fault::FakeAttribute{type, std::move(value), std::nullopt};
}
inline fault::FakeAttribute UlongAttribute(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    return Attribute(type, UlongBytes(value));
}
inline fault::FakeAttribute BoolAttribute(CK_ATTRIBUTE_TYPE type, bool value) {
    return Attribute(type, fault::Bytes{static_cast<unsigned char>(value ? CK_TRUE : CK_FALSE)});
}
