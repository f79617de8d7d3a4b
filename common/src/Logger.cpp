/*
 * Keeps the process-wide logger pointer, which is borrowed, not owned.
 */
#include "common/Logger.h"

namespace VtrLogger {
namespace {
ILogger* g_current = nullptr;

NoLogger& DefaultLogger() {
    // Built on first use, so logging works even before SetLogger is called.
    static NoLogger logger;
    return logger;
}
}  // namespace

ILogger* GetLogger() { return g_current != nullptr ? g_current : &DefaultLogger(); }

void SetLogger(ILogger* logger) { g_current = logger; }

}  // namespace VtrLogger
