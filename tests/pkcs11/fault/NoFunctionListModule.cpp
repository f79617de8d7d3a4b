// A shared library that is not a Cryptoki module: it lacks the C_GetFunctionList export.
extern "C" __attribute__((visibility("default"))) int NotACryptokiModule() {
    return 1;
}
