/*
 * Checks that the default logger's streams swallow large output without entering a failed state,
 * and that setting a null logger brings the default back.
 */
#include "common/Logger.h"

#include <gtest/gtest.h>

#include <string>

TEST(Logger, NoLoggerStreamsAcceptEverything) {
    VtrLogger::NoLogger logger;
    const std::string big(100000, 'x');
    for (std::ostream* s : {&logger.entry1("a", 1), &logger.entry2("a", 1, 2), &logger.entry3("a", 1),
                            &logger.entry4("a", 1), &logger.error("a", 1)}) {
        *s << big << 42 << 'c' << std::endl;
        EXPECT_TRUE(s->good());
    }
}

TEST(Logger, SetLoggerNoneRestoresTheNoLogger) {
    VtrLogger::ILogger* defaultLogger = VtrLogger::GetLogger();
    ASSERT_NE(defaultLogger, nullptr);
    VtrLogger::NoLogger other;
    VtrLogger::SetLogger(&other);
    EXPECT_EQ(VtrLogger::GetLogger(), &other);
    // Also needed for cleanup: other is a local, and must not stay installed after the test.
    VtrLogger::SetLogger(nullptr);
    EXPECT_EQ(VtrLogger::GetLogger(), defaultLogger);
}
