/*
 * Checks when a holder calls its release function: on destruction and on reset to another pointer,
 * but not after take(). Release frees nothing and only records its argument, so the tests can use
 * plain integers.
 */
#include "common/ScopedResource.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
std::vector<int*> g_released;
void Release(int* p) { g_released.push_back(p); }
}  // namespace

using VtrCommon::ScopedResource;

class ScopedResourceTest : public ::testing::Test {
protected:
    // The record is global and would otherwise carry over from the test before.
    void SetUp() override { g_released.clear(); }
    int a = 1, b = 2;
};

TEST_F(ScopedResourceTest, DestructionReleasesTheHeldPointer) {
    { ScopedResource<int> holder(Release, &a); }
    EXPECT_EQ(g_released, std::vector<int*>{&a});
}

TEST_F(ScopedResourceTest, ResetReleasesOnlyADifferentPointer) {
    ScopedResource<int> holder(Release, &a);
    holder.reset(&a);
    EXPECT_TRUE(g_released.empty());
    holder.reset(&b);
    EXPECT_EQ(g_released, std::vector<int*>{&a});
    EXPECT_EQ(holder.get(), &b);
}

TEST_F(ScopedResourceTest, TakeEmptiesWithoutReleasing) {
    {
        ScopedResource<int> holder(Release, &a);
        EXPECT_EQ(holder.take(), &a);
        EXPECT_EQ(holder.get(), nullptr);
    }
    EXPECT_TRUE(g_released.empty());
}

TEST_F(ScopedResourceTest, MissingReleaseFunction) {
    EXPECT_NO_THROW({ ScopedResource<int> empty(nullptr, nullptr); });
    // Here the destructor itself throws, as a pointer is held with no function to release it. The
    // lambda makes that happen inside the try block; with both null, as above, nothing is thrown.
    auto destroyHeld = [this] { ScopedResource<int> holder(nullptr, &a); };
    try {
        destroyHeld();
        FAIL() << "expected ErrCodeException";
    } catch (const VtrCommon::ErrCodeException& e) {
        EXPECT_EQ(e.code(), 1);
    }
}
