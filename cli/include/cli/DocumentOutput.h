#pragma once

// The descriptor the run's documents go through while standard output points away from
// them (CliMain.cpp); -1 when standard output is used itself. A child that must not keep
// the documents' reader waiting (the desktop reminder) closes it.
int DocumentDescriptor();
void SetDocumentDescriptor(int fd);
