# Install rules and the CMake package: the library, every layer it links (found by walking its
# link dependencies, so a new layer comes along by itself), their headers below
# include/tavren_agents (applications include <tavren_agents/...>, which include "host/...",
# "platform/..."), and a config that finds the outside dependencies itself.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

function(tavren_collect_layers target)
  get_property(seen GLOBAL PROPERTY tavren_installed_layers)
  if(target IN_LIST seen)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY tavren_installed_layers ${target})
  get_target_property(type ${target} TYPE)
  set(deps "")
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(deps ${target} LINK_LIBRARIES)
  endif()
  get_target_property(interface_deps ${target} INTERFACE_LINK_LIBRARIES)
  foreach(dep IN LISTS deps interface_deps)
    if(dep AND NOT dep MATCHES "^\\$<" AND TARGET ${dep})
      get_target_property(imported ${dep} IMPORTED)
      if(NOT imported)
        tavren_collect_layers(${dep})
      endif()
    endif()
  endforeach()
endfunction()
tavren_collect_layers(tavren_agents)
# The chat-model layer is not linked by the library, but applications build agents on it.
tavren_collect_layers(langchain_openai)
get_property(tavren_layers GLOBAL PROPERTY tavren_installed_layers)

set(tavren_package_dir "${CMAKE_INSTALL_LIBDIR}/cmake/tavren_agents")
install(TARGETS ${tavren_layers} EXPORT tavren_agentsTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
foreach(layer IN LISTS tavren_layers)
  get_target_property(layer_dir ${layer} SOURCE_DIR)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/src" "${layer_dir}")
  # The test helpers (testing/, *_test_support.hpp) stay in the source tree.
  install(DIRECTORY "${layer_dir}/" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/tavren_agents/${rel}"
    FILES_MATCHING PATTERN "*.hpp" PATTERN "testing" EXCLUDE PATTERN "*_test_support.hpp" EXCLUDE)
endforeach()

# What every file of the library was compiled with and an application's use of the headers
# must match; a sanitized library also needs the sanitizer runtimes in the application.
foreach(definition BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)
  target_compile_definitions(host INTERFACE $<INSTALL_INTERFACE:${definition}>)
endforeach()
if(TAVREN_SANITIZE)
  target_link_options(host INTERFACE $<INSTALL_INTERFACE:-fsanitize=address,undefined>)
endif()

install(EXPORT tavren_agentsTargets NAMESPACE tavren_agents:: DESTINATION "${tavren_package_dir}")
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/tavren_agentsConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/tavren_agentsConfig.cmake" INSTALL_DESTINATION "${tavren_package_dir}")
# 0.x: a minor version may change the interface, so 0.5 accepts 0.5.* only.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/tavren_agentsConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/tavren_agentsConfig.cmake" "${PROJECT_BINARY_DIR}/tavren_agentsConfigVersion.cmake"
  DESTINATION "${tavren_package_dir}")
