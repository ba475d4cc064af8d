# What `cmake --install` lays out under the prefix, by component:
#   runtime      lib/libvostrine.so.<major>.<minor> and the fully versioned file
#   development  headers, the lib/libvostrine.so link, the CMake package, vostrine.pc
#   resources    share/vostrine/resources
#   python       the extension module (see src/python)
include(CMakePackageConfigHelpers)

set(VOSTRINE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vostrine)
set(VOSTRINE_INSTALL_RESOURCESDIR ${CMAKE_INSTALL_DATADIR}/vostrine/resources)

install(TARGETS vostrine EXPORT vostrineTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT runtime
    NAMELINK_COMPONENT development)

# The public headers: the library's (the Python module's own stay out) and the engine's.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/ ${PROJECT_SOURCE_DIR}/engine/
  DESTINATION ${VOSTRINE_INSTALL_INCLUDEDIR}
  COMPONENT development
  FILES_MATCHING PATTERN "*.h"
  PATTERN "python" EXCLUDE)

# Headers that moved from a folder into a sub-folder of it: a header written at each old
# path forwards to the new one, so that includes written against an earlier release of
# this major version still compile.
set(VOSTRINE_MOVED_HEADERS
  hebase/utils/parallel/ChainSteps.h
  hebase/utils/parallel/CpuQuota.h
  hebase/utils/parallel/FreeCoresMeter.h
  hebase/utils/parallel/OmpRuntime.h
  hebase/utils/parallel/ParallelUtils.h
  hebase/utils/parallel/WorkerPool.h
  hebase/utils/filesave/DescriptorStreambuf.h
  hebase/utils/filesave/SaveByName.h
  math/shape/TTDim.h
  math/shape/TTShape.h
  math/shape/TTIterator.h
  math/shape/TTPackingTypes.h
  math/shape/GenericPackingConfig.h
  math/shape/GenericPackingUtils.h
  math/shape/PermutationUtils.h
  math/shape/FlatIndexDetails.h
  math/shape/CTileReducer.h
  math/shape/SimpleCTileReducer.h
  math/shape/LeveledCTileReducer.h
  math/shape/CIBasedReducer.h
  math/tiletensor/TileTensor.h
  math/tiletensor/CTileTensor.h
  math/tiletensor/PTileTensor.h
  math/tiletensor/TTEncoder.h
  math/tiletensor/TTConvolution.h
  math/tiletensor/TTDiagMatMul.h
  math/tiletensor/LazyMode.h
  math/tiletensor/BitwiseEvaluator.h
  math/layout/TTPermutator.h
  math/linear/RotationKeySwitches.h
  math/layout/TTRemapOps.h
  math/functions/FunctionEvaluator.h
  math/functions/TTFunctionEvaluator.h
  math/functions/MinMaxEvaluator.h
  math/functions/SortNetwork.h
  math/functions/SortNetworkStage.h
  math/functions/PatersonStockmeyerHe.h
  math/functions/PolyRootsSaver.h
  math/functions/EvalType.h
  math/functions/SigmoidType.h)
foreach(header IN LISTS VOSTRINE_MOVED_HEADERS)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/src/${header})
    message(FATAL_ERROR "VOSTRINE_MOVED_HEADERS names src/${header}, which does not exist")
  endif()
  cmake_path(GET header FILENAME name)
  cmake_path(GET header PARENT_PATH room)
  cmake_path(GET room PARENT_PATH oldFolder)
  set(forwarder ${PROJECT_BINARY_DIR}/forwarding-headers/${oldFolder}/${name})
  file(CONFIGURE OUTPUT ${forwarder} CONTENT "// Moved to ${header}.\n#include \"${header}\"\n")
  install(FILES ${forwarder}
    DESTINATION ${VOSTRINE_INSTALL_INCLUDEDIR}/${oldFolder}
    COMPONENT development)
endforeach()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/
  DESTINATION ${VOSTRINE_INSTALL_RESOURCESDIR}
  COMPONENT resources)

install(EXPORT vostrineTargets
  NAMESPACE vostrine::
  DESTINATION ${VOSTRINE_INSTALL_CMAKEDIR}
  COMPONENT development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vostrineConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vostrineConfig.cmake
  INSTALL_DESTINATION ${VOSTRINE_INSTALL_CMAKEDIR}
  PATH_VARS VOSTRINE_INSTALL_RESOURCESDIR)
# Source compatibility follows the major version.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vostrineConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vostrineConfig.cmake
              ${PROJECT_BINARY_DIR}/vostrineConfigVersion.cmake
  DESTINATION ${VOSTRINE_INSTALL_CMAKEDIR}
  COMPONENT development)

# pkg-config: the prefix is found from the .pc file's own folder, so the prefix can move.
set(VOSTRINE_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH VOSTRINE_PKGCONFIG_TO_PREFIX
  /${VOSTRINE_INSTALL_PKGCONFIGDIR} /)
string(REGEX REPLACE "/$" "" VOSTRINE_PKGCONFIG_TO_PREFIX "${VOSTRINE_PKGCONFIG_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/vostrine.pc.in ${PROJECT_BINARY_DIR}/vostrine.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vostrine.pc
  DESTINATION ${VOSTRINE_INSTALL_PKGCONFIGDIR}
  COMPONENT development)
