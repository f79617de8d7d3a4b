#pragma once

// Registers the front end's compiled-in resources (icons, dialog texts). The library is
// static, so the registration is not done by a static initialiser; every loader calls
// this first. Safe to call more than once.
void InitUiResources();
