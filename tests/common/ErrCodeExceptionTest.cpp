/*
 * Checks an exception that carries a number: the text looked up for it, the message from what(),
 * and the line its construction sends to the current logger. Copies must keep their message after
 * the original is gone. The logging test swaps the process-wide logger for one that records and
 * puts the default back.
 */
#include "common/ErrCodeException.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/Logger.h"

using VtrCommon::ErrCodeException;

TEST(ErrCodeException, ErrorTextFollowsTheTable) {
    // The numbers without a text of their own, here 12, 13, 15 and -1, all give "Unknown error",
    // so a code from outside the table is harmless.
    const std::pair<int, const char*> cases[] = {
        {0, "OK"},          {1, "Internal error"},      {2, "Not implemented"},
        {3, "Out of memory"}, {4, "Bad argument(s)"},   {5, "File read error"},
        {6, "File write error"}, {7, "Format error"},   {8, "Algorithm error"},
        {9, "Canceled"},    {10, "Value overflow"},     {11, "Invalid operation"},
        {12, "Unknown error"}, {13, "Unknown error"},   {14, "The Uri is wrong"},
        {15, "Unknown error"}, {-1, "Unknown error"},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_STREQ(ErrCodeException(code).errorText(), text) << code;
    }
}

TEST(ErrCodeException, WhatIsStableAcrossCalls) {
    ErrCodeException e(1);
    const char* first = e.what();
    EXPECT_STREQ(first, "Error code: 1.");
    // Compares the pointers and not the text: a caller may keep the first result across a second
    // call.
    EXPECT_EQ(first, e.what());
    EXPECT_STREQ(ErrCodeException(-7).what(), "Error code: -7.");
}

TEST(ErrCodeException, CopiesOwnTheirTextAndOutliveTheOriginal) {
    auto original = std::make_unique<ErrCodeException>(4);
    // Called before copying, so that any text it prepares already exists in the original. A copy
    // that shared that buffer would be left dangling by reset() below.
    original->what();
    ErrCodeException copy(*original);
    ErrCodeException assigned(0);
    assigned = *original;
    original.reset();
    EXPECT_EQ(copy.code(), 4);
    EXPECT_STREQ(copy.what(), "Error code: 4.");
    EXPECT_EQ(assigned.code(), 4);
    EXPECT_STREQ(assigned.what(), "Error code: 4.");
    EXPECT_STREQ(assigned.errorText(), "Bad argument(s)");
}

namespace {
class RecordingLogger : public VtrLogger::ILogger {
public:
    std::ostream& entry1(const char*, int) override { return out; }
    std::ostream& entry2(const char*, int, int) override { return out; }
    std::ostream& entry3(const char*, int) override { return out; }
    std::ostream& entry4(const char*, int) override { return out; }
    // Writes the source and line prefix itself, so the expected text below is this prefix followed
    // by what the constructor streams.
    std::ostream& error(const char* source, int line) override {
        out << "[" << source << ":" << line << "] ";
        return out;
    }
    void option(int) override {}
    std::ostringstream out;
};
}  // namespace

TEST(ErrCodeException, ConstructionWritesAnErrorLineToTheLogger) {
    RecordingLogger logger;
    VtrLogger::SetLogger(&logger);
    ErrCodeException e(8);
    // The logger is a local object, so it must be taken out before it goes out of scope.
    VtrLogger::SetLogger(nullptr);
    EXPECT_EQ(logger.out.str(), "[src\\ErrCodeException:14] Error occured; Algorithm error\n");
}
