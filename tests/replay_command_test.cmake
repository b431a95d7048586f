# The maintainers' guide's command that replays one batch of random
# dialogues runs that batch: it is taken from HACKING.md as it stands and
# run from the project's root with a seed and a batch put in. Run with -DSOURCE_DIR=... -DBUILD_DIR=...
file(READ "${SOURCE_DIR}/HACKING.md" guide)
string(REGEX MATCH "`TXCLIENT_TEST_SEED=<n> [^`]+`" command "${guide}")
if(NOT command)
  message(FATAL_ERROR "HACKING.md gives no replay command")
endif()
string(REPLACE "`" "" command "${command}")
string(REPLACE "<n>" "20261220" command "${command}")
string(REPLACE "<batch>" "0" command "${command}")
string(REPLACE "build/" "${BUILD_DIR}/" command "${command}")
execute_process(COMMAND sh -c "${command}" WORKING_DIRECTORY "${SOURCE_DIR}"
                OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT output MATCHES "Running 1 test from 1 test suite")
  message(FATAL_ERROR "${command} did not replay one batch:\n${output}")
endif()
