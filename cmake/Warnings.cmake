# Strict warnings for the project's own targets only (not for third-party headers).
add_library(certrefresh_warnings INTERFACE)
target_compile_options(certrefresh_warnings INTERFACE -Wall -Wextra -Wpedantic -Werror)
