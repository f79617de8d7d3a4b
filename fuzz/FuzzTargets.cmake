# The fuzz targets and the libraries each needs; shared by the libFuzzer build (fuzz/)
# and the regression replay tests (tests/robustness/).
set(CERTREFRESH_FUZZ_TARGETS repository_answer zip_certificates pkcs12 certificate_text
  token_content)
set(CERTREFRESH_FUZZ_DEPS_repository_answer certs platform common)
set(CERTREFRESH_FUZZ_DEPS_zip_certificates certs platform common)
set(CERTREFRESH_FUZZ_DEPS_pkcs12 stores certs platform common)
set(CERTREFRESH_FUZZ_DEPS_certificate_text certs platform common)
set(CERTREFRESH_FUZZ_DEPS_token_content pkcs11 certs platform common ${CMAKE_DL_LIBS})

# The fault-injecting Cryptoki module answers the token target; its sources are the test
# module's, built here too so that the fuzz build needs no test targets.
function(certrefresh_fuzz_fault_module name)
  add_library(${name} SHARED
    ${PROJECT_SOURCE_DIR}/tests/pkcs11/fault/FaultModuleEntryPoints.cpp
    ${PROJECT_SOURCE_DIR}/tests/pkcs11/fault/FaultModuleState.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/pkcs11)
  target_link_libraries(${name} PRIVATE certrefresh_cryptoki_headers ${CMAKE_DL_LIBS})
endfunction()
