#include <gtest/gtest.h>

#include <memory>

#include "stores/OpenSslProviders.h"

namespace {

// OpenSSL's legacy provider (older PKCS#12 algorithms) for the whole test process, as the
// front ends keep it for theirs.
class ProvidersEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { providers_ = std::make_unique<OpenSslProviders>(); }
    void TearDown() override { providers_.reset(); }

  private:
    std::unique_ptr<OpenSslProviders> providers_;
};

const auto* const kProviders = ::testing::AddGlobalTestEnvironment(new ProvidersEnvironment);

}  // namespace
