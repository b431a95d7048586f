# The project's version, as CMakeLists.txt gives it, is the one the manual
# page and the README show. Run with -DVERSION=... -DSOURCE_DIR=... -DMANUAL=...
file(READ "${MANUAL}" manual)
if(NOT manual MATCHES "\"txclient ${VERSION}\"")
  message(FATAL_ERROR "the manual page does not show txclient ${VERSION}")
endif()
file(READ "${SOURCE_DIR}/README.md" readme)
string(FIND "${readme}" "txclient ${VERSION}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md does not name txclient ${VERSION}")
endif()
