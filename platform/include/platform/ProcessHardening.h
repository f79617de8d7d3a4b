#pragma once

// Called first thing by both programs. The process holds passwords, PINs and keys in its
// memory: it writes no core file and cannot be attached to by other processes of the same
// user, as tools that hold keys do. Returns false when the system refused.
bool ForbidCoreDumps();
