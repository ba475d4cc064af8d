# Sanitizer builds, selected by VOSTRINE_SANITIZE:
#   address  AddressSanitizer and UndefinedBehaviorSanitizer (undefined behaviour aborts)
#   thread   ThreadSanitizer
# The flags apply to every target defined after this file is included: the engine,
# the library, the Python modules, the tests and the tools.
set_property(CACHE VOSTRINE_SANITIZE PROPERTY STRINGS "" address thread)

if(VOSTRINE_SANITIZE STREQUAL "")
  return()
elseif(VOSTRINE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(VOSTRINE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)

  # libgomp synchronises its threads through futexes that ThreadSanitizer cannot
  # see. This library interposes the libgomp entry points the code uses and
  # declares their ordering to ThreadSanitizer. Every target links it ahead of
  # libgomp (link options come before the libraries), so that its definitions
  # are the ones found first; link_libraries adds the build order and the rpath.
  add_library(vostrine_tsan_openmp SHARED ${CMAKE_CURRENT_LIST_DIR}/TsanOpenMP.cpp)
  target_link_libraries(vostrine_tsan_openmp PRIVATE ${CMAKE_DL_LIBS})
  add_link_options($<TARGET_FILE:vostrine_tsan_openmp>)
  link_libraries($<BUILD_INTERFACE:vostrine_tsan_openmp>)
else()
  message(FATAL_ERROR
    "VOSTRINE_SANITIZE is '${VOSTRINE_SANITIZE}'; allowed values: address, thread, or empty for none")
endif()
message(STATUS "Sanitizer build: ${VOSTRINE_SANITIZE}")
