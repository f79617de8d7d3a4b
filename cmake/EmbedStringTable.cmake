# Turns ui/res/strings.tsv into a C++ source that holds the file's text verbatim.
file(READ ${INPUT} content)
string(FIND "${content}" ")CRSTR\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "strings.tsv contains the raw-string delimiter")
endif()
file(WRITE ${OUTPUT} "// Generated from ui/res/strings.tsv; do not edit.\n"
  "#include <string_view>\n"
  "namespace VtrCommon::detail {\n"
  "extern const std::string_view kStringTableTsv;\n"
  "const std::string_view kStringTableTsv = R\"CRSTR(${content})CRSTR\";\n"
  "}\n")
