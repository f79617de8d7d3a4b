find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(NSS REQUIRED IMPORTED_TARGET nss)
pkg_check_modules(P11KIT REQUIRED p11-kit-1)
pkg_check_modules(RAPIDJSON REQUIRED RapidJSON)
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

# Only the Cryptoki header is wanted from p11-kit; the library is not linked.
add_library(certrefresh_cryptoki_headers INTERFACE)
target_include_directories(certrefresh_cryptoki_headers SYSTEM INTERFACE ${P11KIT_INCLUDE_DIRS})

add_library(certrefresh_rapidjson INTERFACE)
target_include_directories(certrefresh_rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIRS})
