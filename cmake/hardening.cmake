# Release and cross builds are built as Debian builds its packages: the
# compiler and linker flags dpkg-buildflags gives with every hardening feature
# on (fortified string and memory functions, stack protector, read-only
# relocations bound at start, position-independent programs), for the
# architecture the programs run on. Sanitizer and fuzz builds keep their own.
set(ZRN_HARDENING_DEFAULT OFF)
if(NOT ZRN_SANITIZE AND NOT ZRN_FUZZ AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(ZRN_HARDENING_DEFAULT ON)
endif()
option(ZRN_HARDENING "Build with the hardening flags of dpkg-buildflags" ${ZRN_HARDENING_DEFAULT})

if(ZRN_HARDENING)
  find_program(ZRN_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  set(host_arch)
  if(CMAKE_CROSSCOMPILING)
    # Only the board's architecture is cross built (cmake/armhf.cmake).
    set(host_arch DEB_HOST_ARCH=armhf)
  endif()
  foreach(var CFLAGS CXXFLAGS CPPFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${host_arch}
        ${ZRN_DPKG_BUILDFLAGS} --get ${var}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE ZRN_DEB_${var} OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${var} failed")
    endif()
    separate_arguments(ZRN_DEB_${var} UNIX_COMMAND "${ZRN_DEB_${var}}")
    # The optimisation level and debug information stay the build type's.
    list(FILTER ZRN_DEB_${var} EXCLUDE REGEX "^-(O.*|g)$")
  endforeach()
  foreach(flag IN LISTS ZRN_DEB_CFLAGS)
    add_compile_options($<$<COMPILE_LANGUAGE:C>:${flag}>)
  endforeach()
  foreach(flag IN LISTS ZRN_DEB_CXXFLAGS)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:${flag}>)
  endforeach()
  add_compile_options(${ZRN_DEB_CPPFLAGS})
  add_link_options(${ZRN_DEB_LDFLAGS})
  # Position-independent programs even where the compiler would not make them
  # by default; dpkg-buildflags leaves that to the compiler.
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  list(JOIN ZRN_DEB_CXXFLAGS " " shown)
  message(STATUS "Hardening flags of dpkg-buildflags: ${shown} ${ZRN_DEB_CPPFLAGS} ${ZRN_DEB_LDFLAGS}")
endif()
