# The fuzz targets and the libraries each needs; shared by the libFuzzer build (fuzz/)
# and the regression replay tests (tests/robustness/).
set(CERTREFRESH_FUZZ_TARGETS repository_answer zip_certificates pkcs12 certificate_text)
set(CERTREFRESH_FUZZ_DEPS_repository_answer certs platform common)
set(CERTREFRESH_FUZZ_DEPS_zip_certificates certs platform common)
set(CERTREFRESH_FUZZ_DEPS_pkcs12 stores certs platform common)
set(CERTREFRESH_FUZZ_DEPS_certificate_text certs platform common)
