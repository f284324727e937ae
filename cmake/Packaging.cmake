# Installation, the CMake package, the pkg-config file and the Debian packages.
#
#   cmake --install BUILD --prefix PREFIX
#     PREFIX/lib/libvessik_speech.so.1.0.0 (+ .so.1, .so)
#     PREFIX/include/vessik/speech/*.h
#     PREFIX/lib/cmake/VessikSpeech/      find_package(VessikSpeech CONFIG) -> VessikSpeech::vessik_speech
#     PREFIX/lib/pkgconfig/vessik-speech.pc
#     PREFIX/bin/rasr, PREFIX/bin/rasr-emulator
#
# Every rule belongs to an install component, and each component is one .deb (DebianPackages.cmake):
#   libs   the versioned library (.so.1*)                         -> libvessik-speech1
#   dev    headers, the .so link, the CMake and pkg-config files  -> libvessik-speech-dev
#   tools  rasr, rasr-emulator and their man pages                -> vessik-speech-tools
# A plain `cmake --install` installs every component, as before the split.
#
# The packages come from a tree of their own, configured for /usr with RASR_DEBIAN_PACKAGES=ON
# (`./dev package`), since Debian's layout (the multiarch LIBDIR, no RPATH, man pages and
# /usr/share/doc) is not what an install to a user prefix wants.

include(CMakePackageConfigHelpers)

option(RASR_DEBIAN_PACKAGES "Configure the install for the Debian packages (prefix /usr)" OFF)

set(VESSIK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VessikSpeech)

install(TARGETS vessik_speech EXPORT VessikSpeechTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libs NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT libs
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# RASR_PUBLIC_HEADERS comes from src/: every header of include/vessik/speech/.
install(FILES ${RASR_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vessik/speech
  COMPONENT dev)

install(EXPORT VessikSpeechTargets
  NAMESPACE VessikSpeech::
  FILE VessikSpeechTargets.cmake
  DESTINATION ${VESSIK_CMAKE_DIR}
  COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VessikSpeechConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/VessikSpeechConfig.cmake
  INSTALL_DESTINATION ${VESSIK_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/VessikSpeechConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/cmake/VessikSpeechConfig.cmake
  ${PROJECT_BINARY_DIR}/cmake/VessikSpeechConfigVersion.cmake
  DESTINATION ${VESSIK_CMAKE_DIR}
  COMPONENT dev)

# The .pc file finds its prefix from its own location, so one file serves every install prefix
# (cmake --install --prefix, DESTDIR, the .deb).
file(RELATIVE_PATH VESSIK_PC_RELATIVE_PREFIX
  /vessik_prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /vessik_prefix)
string(REGEX REPLACE "/$" "" VESSIK_PC_RELATIVE_PREFIX "${VESSIK_PC_RELATIVE_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/vessik-speech.pc.in
  ${PROJECT_BINARY_DIR}/cmake/vessik-speech.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/cmake/vessik-speech.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)

# The programs of the tools package, each with the one-line summary of its man page. A program
# added to the tools package is one more line here. A library only the tools use (and that ships
# no headers) is installed with COMPONENT tools too, into a private directory of the package
# (${CMAKE_INSTALL_LIBDIR}/vessik-speech) unless it is static.
set(VESSIK_TOOLS
  "rasr|command-line client of the Vessik speech-recognition service"
  "rasr-emulator|local emulator of the Vessik speech-recognition service")
foreach(_entry IN LISTS VESSIK_TOOLS)
  string(REPLACE "|" ";" _entry "${_entry}")
  list(GET _entry 0 _tool)
  if(NOT TARGET ${_tool})
    continue()
  endif()
  # Installed anywhere else, the tools find the library relative to themselves; under /usr the
  # library is on the loader's own path, and Debian forbids an RPATH there.
  if(NOT RASR_DEBIAN_PACKAGES)
    set_target_properties(${_tool} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  endif()
  install(TARGETS ${_tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endforeach()

if(RASR_DEBIAN_PACKAGES)
  include(${CMAKE_CURRENT_LIST_DIR}/DebianPackages.cmake)
endif()
