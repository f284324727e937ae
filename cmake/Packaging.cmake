# Installation, the CMake package, the pkg-config file and the .deb.
#
#   cmake --install BUILD --prefix PREFIX
#     PREFIX/lib/libvessik_speech.so.1.0.0 (+ .so.1, .so)
#     PREFIX/include/vessik/speech/*.h
#     PREFIX/lib/cmake/VessikSpeech/      find_package(VessikSpeech CONFIG) -> VessikSpeech::vessik_speech
#     PREFIX/lib/pkgconfig/vessik-speech.pc
#     PREFIX/bin/rasr, PREFIX/bin/rasr-emulator
#   cmake --build BUILD --target package   -> vessik-speech_VERSION_ARCH.deb

include(CMakePackageConfigHelpers)

set(VESSIK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VessikSpeech)

install(TARGETS vessik_speech EXPORT VessikSpeechTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# RASR_PUBLIC_HEADERS comes from src/: every header of include/vessik/speech/.
install(FILES ${RASR_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vessik/speech)

install(EXPORT VessikSpeechTargets
  NAMESPACE VessikSpeech::
  FILE VessikSpeechTargets.cmake
  DESTINATION ${VESSIK_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VessikSpeechConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/VessikSpeechConfig.cmake
  INSTALL_DESTINATION ${VESSIK_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/VessikSpeechConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/cmake/VessikSpeechConfig.cmake
  ${PROJECT_BINARY_DIR}/cmake/VessikSpeechConfigVersion.cmake
  DESTINATION ${VESSIK_CMAKE_DIR})

# The .pc file finds its prefix from its own location, so one file serves every install prefix
# (cmake --install --prefix, DESTDIR, the .deb).
file(RELATIVE_PATH VESSIK_PC_RELATIVE_PREFIX
  /vessik_prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /vessik_prefix)
string(REGEX REPLACE "/$" "" VESSIK_PC_RELATIVE_PREFIX "${VESSIK_PC_RELATIVE_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/vessik-speech.pc.in
  ${PROJECT_BINARY_DIR}/cmake/vessik-speech.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/cmake/vessik-speech.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The tools find the library next to them wherever the tree is installed.
foreach(_tool rasr rasr-emulator)
  if(TARGET ${_tool})
    set_target_properties(${_tool} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ${_tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# CPack: one .deb with the library, its headers, the CMake and pkg-config files and the tools.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vessik-speech)
set(CPACK_PACKAGE_VENDOR "Vessik")
set(CPACK_PACKAGE_CONTACT "Vessik Speech SDK maintainers <sdk@vessik.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Vessik Speech client SDK: streaming and one-shot speech recognition")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Runtime dependencies of the library and the tools come from dpkg-shlibdeps; what an application
# needs to compile against the headers is recommended.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "libssl-dev, libspdlog-dev, libfmt-dev, pocketsphinx-en-us")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "The shared library libvessik_speech, its C++ headers, CMake package and pkg-config file,\n the rasr command-line tool and the rasr-emulator local service emulator.")
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
