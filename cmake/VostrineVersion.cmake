# The library version has one home, LIBRARY_VERSION in hebase/utils/Constants.h;
# the build and the Python packaging read it from there.
# Sets VOSTRINE_VERSION ("major.minor.patch.build"). Run as a script
# (cmake -P) it prints the version on standard output.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../src/hebase/utils/Constants.h" _vostrine_version_line
     REGEX "LIBRARY_VERSION\\(")
if(NOT _vostrine_version_line MATCHES
   "LIBRARY_VERSION\\(([0-9]+), *([0-9]+), *([0-9]+), *([0-9]+)\\)")
  message(FATAL_ERROR "No LIBRARY_VERSION(major, minor, patch, build) in hebase/utils/Constants.h")
endif()
set(VOSTRINE_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.${CMAKE_MATCH_4}")
unset(_vostrine_version_line)

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${VOSTRINE_VERSION}")
endif()
