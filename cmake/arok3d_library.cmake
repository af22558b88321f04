# The installable library: libarok3d.so and libarok3d.a, built from the very
# objects of the folder libraries the C interface needs, and their install
# rules (headers, programs, CMake package and pkg-config files).
#
# The folder libraries stay static archives, one per concern. The shared and
# the static library take $<TARGET_OBJECTS:...> of every archive the C
# interface reaches, so nothing is compiled twice and the command-line
# programs, which link libarok3d.a, decode through the same objects that
# library users get.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# _arok3d_closure(<root> <out-libs> <out-external>)
# Every static library of this project that <root> reaches through its link
# dependencies, and everything else it links (imported targets, plain names).
function(_arok3d_closure root out_libs out_external)
  set(queue ${root})
  set(seen "")
  set(libs "")
  set(external "")
  while(queue)
    list(POP_FRONT queue item)
    # A static library's private dependencies reach its users as $<LINK_ONLY:...>.
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item STREQUAL "" OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    if(item MATCHES "^\\$<")
      message(FATAL_ERROR "arok3d: cannot follow the link dependency ${item}")
    endif()
    if(NOT TARGET ${item})
      list(APPEND external ${item})
      continue()
    endif()
    get_target_property(imported ${item} IMPORTED)
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      list(APPEND queue ${aliased})
      continue()
    endif()
    if(imported)
      list(APPEND external ${item})
      continue()
    endif()
    get_target_property(type ${item} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
      list(APPEND libs ${item})
      get_target_property(deps ${item} LINK_LIBRARIES)
    elseif(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${item} INTERFACE_LINK_LIBRARIES)
    else()
      message(FATAL_ERROR "arok3d: ${item} is a ${type}; the library is made of static archives only")
    endif()
    if(deps)
      list(APPEND queue ${deps})
    endif()
  endwhile()
  set(${out_libs} ${libs} PARENT_SCOPE)
  set(${out_external} ${external} PARENT_SCOPE)
endfunction()

# arok3d_add_library(ROOT <target> VERSION_HEADER_DIR <dir>)
# Makes `arok3d` (shared) and `arok3d_static` from <target> and everything it
# links, with aliases arok3d::arok3d and arok3d::arok3d_static. The generated
# arok3d/arok3d_version.h is found under VERSION_HEADER_DIR.
function(arok3d_add_library)
  cmake_parse_arguments(A "" "ROOT;VERSION_HEADER_DIR" "" ${ARGN})
  _arok3d_closure(${A_ROOT} libs external)

  set(objects "")
  foreach(lib ${libs})
    # Position-independent code for everything that goes into the shared
    # library. Without semantic interposition the compiler still inlines and
    # calls directly across functions, as in a program: no cost on hot paths.
    set_target_properties(${lib} PROPERTIES
      POSITION_INDEPENDENT_CODE ON
      C_VISIBILITY_PRESET hidden
      CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${lib} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:-fno-semantic-interposition>)
    endif()
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()

  # What users link besides the library: the build tree uses the targets
  # found here; an installed tree gets them from arok3dConfig.cmake (and from
  # the pkg-config file's private fields).
  set(static_links "")
  foreach(dep ${external})
    if(dep STREQUAL "Threads::Threads")
      list(APPEND static_links Threads::Threads)
    elseif(dep STREQUAL "PkgConfig::FFTW3")
      list(APPEND static_links $<BUILD_INTERFACE:PkgConfig::FFTW3> $<INSTALL_INTERFACE:arok3d::fftw3>)
    else()
      message(FATAL_ERROR "arok3d: the library links ${dep}; teach cmake/arok3d_library.cmake, "
                          "cmake/arok3dConfig.cmake.in and cmake/arok3d.pc.in about it")
    endif()
  endforeach()

  set(public_includes
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<BUILD_INTERFACE:${A_VERSION_HEADER_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

  add_library(arok3d SHARED ${objects})
  add_library(arok3d::arok3d ALIAS arok3d)
  set_target_properties(arok3d PROPERTIES
    LINKER_LANGUAGE CXX
    OUTPUT_NAME arok3d
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/arok3d.map)
  target_include_directories(arok3d INTERFACE ${public_includes})
  target_link_libraries(arok3d PRIVATE ${external})
  target_link_options(arok3d PRIVATE "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/arok3d.map")
  if(NOT (AROK_SANITIZE OR AROK_TSAN OR AROK_FUZZ))
    # Every symbol resolved at link time; a sanitizer's runtime is the one
    # exception, as the program that loads it brings it.
    target_link_options(arok3d PRIVATE "LINKER:--no-undefined")
  endif()

  add_library(arok3d_static STATIC ${objects})
  add_library(arok3d::arok3d_static ALIAS arok3d_static)
  set_target_properties(arok3d_static PROPERTIES
    LINKER_LANGUAGE CXX
    OUTPUT_NAME arok3d)
  # The programs of this build also reach the internal headers under src/.
  target_include_directories(arok3d_static PUBLIC ${public_includes}
    INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>)
  # A user that embeds the archive in its own shared library keeps our
  # symbols out of its exports.
  target_compile_definitions(arok3d_static INTERFACE AROK3D_STATIC_DEFINE)
  # The archive holds C++ objects; a C program links the C++ runtime too.
  target_link_libraries(arok3d_static PUBLIC ${static_links} $<INSTALL_INTERFACE:stdc++> $<INSTALL_INTERFACE:m>)

  set(AROK3D_VERSION_HEADER_DIR ${A_VERSION_HEADER_DIR} PARENT_SCOPE)
endfunction()

# arok3d_install(PROGRAMS <targets...>)
# Programs, and once the library exists, the libraries, headers, the CMake
# package and the pkg-config file.
function(arok3d_install)
  cmake_parse_arguments(A "" "" "PROGRAMS" ${ARGN})
  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/arok3d)

  foreach(program ${A_PROGRAMS})
    if(TARGET ${program})
      install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
  endforeach()
  if(NOT TARGET arok3d)
    return()
  endif()
  install(TARGETS arok3d arok3d_static EXPORT arok3dTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/include/arok3d/arok3d.h
                ${AROK3D_VERSION_HEADER_DIR}/arok3d/arok3d_version.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/arok3d)

  install(EXPORT arok3dTargets NAMESPACE arok3d:: DESTINATION ${cmake_dir})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/arok3dConfig.cmake.in
    ${PROJECT_BINARY_DIR}/arok3dConfig.cmake
    INSTALL_DESTINATION ${cmake_dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/arok3dConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/arok3dConfig.cmake ${PROJECT_BINARY_DIR}/arok3dConfigVersion.cmake
          DESTINATION ${cmake_dir})

  # The pkg-config file finds its prefix from where it lies, so that it is
  # right for whatever prefix the tree is installed to (cmake --install
  # --prefix, a staging folder); absolute folders stay as given.
  set(AROK3D_PC_PREFIX "\${pcfiledir}")
  if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    file(RELATIVE_PATH up /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
    string(REGEX REPLACE "/$" "" up "${up}")
    set(AROK3D_PC_PREFIX "\${pcfiledir}/${up}")
  endif()
  foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
      set(AROK3D_PC_${kind} "${CMAKE_INSTALL_${kind}}")
    else()
      set(AROK3D_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/arok3d.pc.in ${PROJECT_BINARY_DIR}/arok3d.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/arok3d.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
