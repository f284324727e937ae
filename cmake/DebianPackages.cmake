# The Debian packages: CPack builds one .deb per install component of this tree
# (`cmake --build BUILD --target package`, or `./dev package`, which configures the tree).
#
# Each package is one vessik_deb_package() call below; a new component that becomes a package
# is one more call (and its install rules name that COMPONENT).

if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "RASR_DEBIAN_PACKAGES=ON wants -DCMAKE_INSTALL_PREFIX=/usr (./dev package)")
endif()

set(VESSIK_DEB_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)
set(VESSIK_DEB_OUT ${PROJECT_BINARY_DIR}/debian)
find_program(VESSIK_GZIP gzip REQUIRED)
find_program(VESSIK_HELP2MAN help2man REQUIRED)

# The changelog's top entry is the package version: upstream VERSION-REVISION. It must describe
# the version the project builds, so that a release cannot ship last release's entry.
file(STRINGS ${VESSIK_DEB_DIR}/changelog _vessik_top LIMIT_COUNT 1)
if(NOT _vessik_top MATCHES "^vessik-speech \\(([^()-]+)-([^()]+)\\) ")
  message(FATAL_ERROR "${VESSIK_DEB_DIR}/changelog: unreadable top line '${_vessik_top}'")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "${VESSIK_DEB_DIR}/changelog: the top entry is for ${CMAKE_MATCH_1}, "
    "the project is ${PROJECT_VERSION}: add an entry for this version")
endif()
set(VESSIK_DEB_REVISION ${CMAKE_MATCH_2})

# Debian ships the changelog compressed without a time stamp (-n), so that rebuilds are identical.
add_custom_command(OUTPUT ${VESSIK_DEB_OUT}/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${VESSIK_DEB_DIR}/changelog ${VESSIK_DEB_OUT}/changelog.Debian
  COMMAND ${VESSIK_GZIP} -9nf ${VESSIK_DEB_OUT}/changelog.Debian
  DEPENDS ${VESSIK_DEB_DIR}/changelog
  VERBATIM)
set(_vessik_deb_outputs ${VESSIK_DEB_OUT}/changelog.Debian.gz)

# Man pages of the tools, made from their --help by help2man, with the sections of TOOL.h2m
# (when there is one) added.
foreach(_entry IN LISTS VESSIK_TOOLS)
  string(REPLACE "|" ";" _entry "${_entry}")
  list(GET _entry 0 _tool)
  list(GET _entry 1 _summary)
  if(NOT TARGET ${_tool})
    continue()
  endif()
  set(_man ${VESSIK_DEB_OUT}/man/${_tool}.1)
  set(_include "")
  set(_include_arg "")
  if(EXISTS ${VESSIK_DEB_DIR}/${_tool}.h2m)
    set(_include ${VESSIK_DEB_DIR}/${_tool}.h2m)
    set(_include_arg --include=${_include})
  endif()
  add_custom_command(OUTPUT ${_man}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VESSIK_DEB_OUT}/man
    COMMAND ${VESSIK_HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
      --name=${_summary} ${_include_arg} --output=${_man}
      $<TARGET_FILE:${_tool}>
    COMMAND ${VESSIK_GZIP} -9nf ${_man}
    DEPENDS ${_tool} ${_include}
    VERBATIM)
  list(APPEND _vessik_deb_outputs ${_man}.gz)
  install(FILES ${_man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endforeach()
add_custom_target(vessik_deb_files ALL DEPENDS ${_vessik_deb_outputs})

# vessik_deb_package(COMPONENT NAME pkg SECTION s DESCRIPTION "synopsis\nlong text"
#                    [DEPENDS "debian, relations"] [NEEDS component...] [CONTROL file...])
# NEEDS: components of this build the package depends on, at exactly this version.
# CONTROL: files for the control archive, each named NAME or COMPONENT.NAME (-> NAME).
# Every package carries the copyright file and the changelog in /usr/share/doc/NAME.
function(vessik_deb_package component)
  cmake_parse_arguments(PARSE_ARGV 1 P "" "NAME;SECTION;DESCRIPTION;DEPENDS" "NEEDS;CONTROL")
  string(TOUPPER ${component} _c)
  set(CPACK_DEBIAN_${_c}_PACKAGE_NAME ${P_NAME} PARENT_SCOPE)
  set(CPACK_DEBIAN_${_c}_PACKAGE_SECTION ${P_SECTION} PARENT_SCOPE)
  set(CPACK_DEBIAN_${_c}_DESCRIPTION "${P_DESCRIPTION}" PARENT_SCOPE)
  set(CPACK_DEBIAN_${_c}_PACKAGE_DEPENDS "${P_DEPENDS}" PARENT_SCOPE)
  set(CPACK_COMPONENT_${_c}_DEPENDS ${P_NEEDS} PARENT_SCOPE)
  set(_control "")
  foreach(_file IN LISTS P_CONTROL)
    get_filename_component(_name ${_file} NAME)
    string(REGEX REPLACE "^${component}\\." "" _name ${_name})
    configure_file(${_file} ${VESSIK_DEB_OUT}/control/${component}/${_name} COPYONLY)
    list(APPEND _control ${VESSIK_DEB_OUT}/control/${component}/${_name})
  endforeach()
  set(CPACK_DEBIAN_${_c}_PACKAGE_CONTROL_EXTRA "${_control}" PARENT_SCOPE)
  install(FILES ${VESSIK_DEB_DIR}/copyright ${VESSIK_DEB_OUT}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${P_NAME} COMPONENT ${component})
  set(VESSIK_DEB_COMPONENTS ${VESSIK_DEB_COMPONENTS} ${component} PARENT_SCOPE)
endfunction()

set(VESSIK_DEB_COMPONENTS "")
vessik_deb_package(libs NAME libvessik-speech${PROJECT_VERSION_MAJOR} SECTION libs
  CONTROL ${VESSIK_DEB_DIR}/libs.triggers
  DESCRIPTION "Vessik speech-recognition client library
The shared library libvessik_speech, a client of the Vessik cloud
speech-recognition service: real-time streaming recognition over a TLS
WebSocket, one-shot recognition over HTTPS, identity tokens and request
signing.")
# What the public headers include: OpenSSL, spdlog and fmt (see VessikSpeechConfig.cmake.in);
# and libcurl's .pc file, which pkg-config wants for vessik-speech.pc's Requires.private even
# when asked for --cflags.
vessik_deb_package(dev NAME libvessik-speech-dev SECTION libdevel
  DEPENDS "libssl-dev, libspdlog-dev, libfmt-dev, libcurl4-openssl-dev | libcurl-dev"
  NEEDS libs
  DESCRIPTION "Vessik speech-recognition client library: development files
The C++ headers of libvessik_speech, the link to the library, its CMake package
(find_package(VessikSpeech)) and its pkg-config file (vessik-speech).")
# The emulator's default engine reads the model at run time; nothing links it.
vessik_deb_package(tools NAME vessik-speech-tools SECTION utils
  DEPENDS "pocketsphinx-en-us"
  NEEDS libs
  DESCRIPTION "Vessik speech-recognition command-line tool and local emulator
rasr gets identity tokens, streams audio for real-time recognition and sends
clips for one-shot recognition. rasr-emulator is a local stand-in for the
service, with real TLS, a pocketsphinx engine and fault injection for tests.")
# Pure Python on the library's C interface: it needs the runtime library and an interpreter only.
vessik_deb_package(python NAME python3-vessik-speech SECTION python
  DEPENDS "python3"
  NEEDS libs
  DESCRIPTION "Vessik speech-recognition client library: Python package
The Python package vessik_speech: streaming recognition (with, iteration and
async iteration over results), one-shot recognition and identity tokens,
through the C interface of libvessik_speech.")

# The HTML reference (docs/) on its own, architecture-independent: a build machine or a server
# that installs -dev has no use for it, and the Python reference serves users of
# python3-vessik-speech too. Sphinx's scripts (jQuery and underscore.js among them) become links
# to Debian's packaged copies, as dh_sphinxdoc makes them (lintian's embedded-javascript-library).
vessik_deb_package(doc NAME libvessik-speech-doc SECTION doc
  DEPENDS "libjs-sphinxdoc (>= 5.3)"
  DESCRIPTION "Vessik speech-recognition client library: API reference
The HTML reference of libvessik_speech: its C++ and C headers (Doxygen) and
the Python package vessik_speech (Sphinx), with the guides, in
/usr/share/doc/libvessik-speech-doc/html.")
set(CPACK_DEBIAN_DOC_PACKAGE_ARCHITECTURE all)
if(NOT RASR_DOCS_HTML)
  message(FATAL_ERROR "the documentation's directory is unknown: docs/ must come before the packages")
endif()
set(_vessik_doc_html ${CMAKE_INSTALL_DATAROOTDIR}/doc/libvessik-speech-doc/html)
set(_vessik_sphinxdoc /usr/share/javascript/sphinxdoc/1.0)
install(DIRECTORY ${RASR_DOCS_HTML}/ DESTINATION ${_vessik_doc_html} COMPONENT doc)
# Registered with doc-base, so that documentation browsers list it.
install(FILES ${VESSIK_DEB_DIR}/libvessik-speech-doc.doc-base
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc-base RENAME libvessik-speech-doc COMPONENT doc)
file(RELATIVE_PATH _vessik_js_up /usr/${_vessik_doc_html}/python/_static ${_vessik_sphinxdoc})
install(CODE "
  set(_static \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_vessik_doc_html}/python/_static\")
  file(GLOB _scripts RELATIVE \"\${_static}\" \"\${_static}/*.js\")
  foreach(_js IN LISTS _scripts)
    if(EXISTS ${_vessik_sphinxdoc}/\${_js})
      file(REMOVE \"\${_static}/\${_js}\")
      file(CREATE_LINK ${_vessik_js_up}/\${_js} \"\${_static}/\${_js}\" SYMBOLIC)
    endif()
  endforeach()" COMPONENT doc)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${VESSIK_DEB_COMPONENTS})
set(CPACK_PACKAGE_NAME vessik-speech)
set(CPACK_PACKAGE_VENDOR "Vessik")
set(CPACK_PACKAGE_CONTACT "Vessik Speech SDK maintainers <sdk@vessik.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VESSIK_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_SOURCE vessik-speech)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Run-time dependencies come from the binaries (dpkg-shlibdeps); the library's own package
# carries a shlibs file, so that packages built against it get the same.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# The tools link the library of this build, which no installed package provides: dpkg-shlibdeps
# finds it in the build tree and takes no dependency from it; NEEDS libs names its package.
get_target_property(_vessik_lib_dir vessik_speech BINARY_DIR)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${_vessik_lib_dir})
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
