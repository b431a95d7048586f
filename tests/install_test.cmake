# Installs, stripped, into a fresh prefix and checks that exactly the client
# and its manual page land there and that the client runs. Run with -DBUILD_DIR=... -DPREFIX=...
file(REMOVE_RECURSE "${PREFIX}")
# cmake --install writes its manifest into the build's folder: the one of
# the user's own install, which the README's uninstall line reads, is kept.
set(manifest "${BUILD_DIR}/install_manifest.txt")
if(EXISTS "${manifest}")
  file(RENAME "${manifest}" "${manifest}.kept")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --strip --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
file(REMOVE "${manifest}")
if(EXISTS "${manifest}.kept")
  file(RENAME "${manifest}.kept" "${manifest}")
endif()
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
file(GLOB_RECURSE installed RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
set(expected bin/txclient share/man/man1/txclient.1)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed ${installed}, expected ${expected}")
endif()
execute_process(COMMAND "${PREFIX}/bin/txclient" INPUT_FILE /dev/null
                OUTPUT_VARIABLE output ERROR_QUIET RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT output STREQUAL "EOF\n")
  message(FATAL_ERROR "installed txclient printed \"${output}\" with status ${result}")
endif()
