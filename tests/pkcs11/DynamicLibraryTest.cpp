/*
 * Loads real shared objects through DynamicLibrary and checks what callers see on success, on
 * failure and at unload. A failed Load or FindSymbol gives null and fills the optional error text
 * with the name that was asked for. FaultModuleHandle::IsLoaded serves as an outside witness of
 * whether the process still holds the file.
 */
#include "platform/DynamicLibrary.h"

#include <gmock/gmock.h>

#include "fault/FaultModuleHandle.h"
#include "support/TempDir.h"

using ::testing::HasSubstr;

TEST(DynamicLibrary, AMissingFileGivesNullWithTheLoadersReason) {
    DynamicLibraryError error;
    EXPECT_EQ(DynamicLibrary::Load("/nonexistent/libmissing.so", &error), nullptr);
    EXPECT_THAT(error.text, HasSubstr("/nonexistent/libmissing.so"));
    // The error argument may be left out; the result is still null.
    EXPECT_EQ(DynamicLibrary::Load("/nonexistent/libmissing.so"), nullptr);
}

TEST(DynamicLibrary, FindsExportsAndExplainsMissingOnes) {
    auto library = DynamicLibrary::Load(CERTREFRESH_NO_FUNCTION_LIST_MODULE);
    ASSERT_NE(library, nullptr);
    EXPECT_TRUE(library->IsLoaded());
    EXPECT_EQ(library->Path(), CERTREFRESH_NO_FUNCTION_LIST_MODULE);
    EXPECT_NE(library->FindSymbol("NotACryptokiModule"), nullptr);
    DynamicLibraryError error;
    EXPECT_EQ(library->FindSymbol("C_GetFunctionList", &error), nullptr);
    EXPECT_THAT(error.text, HasSubstr("C_GetFunctionList"));
}

TEST(DynamicLibrary, UnloadsOnRequestOnDestructionOrNeverWhenKept) {
    // A private copy, so that nothing else in the process holds the same library.
    TestSupport::TempDir directory;
    const std::string path = (directory / "copy.so").string();
    std::filesystem::copy_file(CERTREFRESH_FAULT_MODULE, path);

    auto library = DynamicLibrary::Load(path);
    ASSERT_NE(library, nullptr);
    EXPECT_TRUE(FaultModuleHandle::IsLoaded(path));
    EXPECT_TRUE(library->Unload());
    EXPECT_FALSE(library->IsLoaded());
    EXPECT_FALSE(FaultModuleHandle::IsLoaded(path));
    EXPECT_TRUE(library->Unload());  // nothing left to unload
    DynamicLibraryError error;
    EXPECT_EQ(library->FindSymbol("C_GetFunctionList", &error), nullptr);

    // Load assigns a fresh object here, and destroying it without Unload must release the file
    // too.
    library = DynamicLibrary::Load(path);
    library.reset();
    EXPECT_FALSE(FaultModuleHandle::IsLoaded(path));

    library = DynamicLibrary::Load(path);
    // Keep gives up the unloading: the object goes away, but the library stays in the process, so
    // this step has to come last.
    library->Keep();
    library.reset();
    EXPECT_TRUE(FaultModuleHandle::IsLoaded(path));
}
