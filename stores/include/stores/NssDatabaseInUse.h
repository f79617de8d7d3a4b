#pragma once

#include <string>

// True when another process is writing to the NSS database in `folder` (a "sql:" prefix is
// allowed) at this moment: it holds SQLite's reserved, pending or exclusive lock on
// cert9.db or key4.db. NSS then says only "bad database"; this tells the person that the
// database is in use instead. Locks held by this process are not seen.
bool NssDatabaseWriteLocked(const std::string& folder);

// True when `error` is NSS's "bad database" (which a busy database also gives).
bool IsBadDatabaseError(long error);
