# cmake -DFILE=<ELF file> -P RunPathToOrigin.cmake
# Makes FILE look for its libraries in its own folder first and nowhere else.
if(NOT DEFINED FILE)
  message(FATAL_ERROR "Usage: cmake -DFILE=<ELF file> -P RunPathToOrigin.cmake")
endif()
file(RPATH_SET FILE "${FILE}" NEW_RPATH "$ORIGIN")
