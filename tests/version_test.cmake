# The project's version, as CMakeLists.txt gives it, is the one the manual
# page, the README and the package's changelog show. Run with -DVERSION=...
# -DSOURCE_DIR=... -DMANUAL=...
file(READ "${MANUAL}" manual)
if(NOT manual MATCHES "\"txclient ${VERSION}\"")
  message(FATAL_ERROR "the manual page does not show txclient ${VERSION}")
endif()
file(READ "${SOURCE_DIR}/README.md" readme)
string(FIND "${readme}" "txclient ${VERSION}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md does not name txclient ${VERSION}")
endif()
file(STRINGS "${SOURCE_DIR}/debian/changelog" release LIMIT_COUNT 1)
if(NOT release MATCHES "^txclient \\(${VERSION}\\) ")
  message(FATAL_ERROR "debian/changelog's last entry is not for ${VERSION}: ${release}")
endif()
