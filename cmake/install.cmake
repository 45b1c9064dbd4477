# The board's install: the three programs side by side in one directory, the
# home directory they are started from, the boot units and the manual pages,
# in two components, board and bench, which are the Debian packages
# zrn01-board and zrn01-bench (debian/rules installs each into its package).
#
# The programs take their home directory (SYS_LOGS, SETTINGS, PROTOKOLS,
# ARCHIVES, and the supervisor's choice of board program) from the path they
# were started by. The files live where Debian keeps a package's private
# programs, <prefix>/lib/zrn01, read-only; the home directory is
# ZRN_HOME_DIR (/var/lib/zrn01), which holds a link to each program and is
# where they are started from, so what they write lands in /var and the
# supervisor still finds the board program in its own directory. The
# directories the programs make in their home are theirs and are not installed.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Prefix of the board's programs (they go to <prefix>/lib/zrn01)" FORCE)
endif()
set(ZRN_PROGRAM_SUBDIR lib/zrn01)
set(ZRN_HOME_DIR /var/lib/zrn01 CACHE PATH "Home directory the programs are started from; holds their links and what they write")
set(ZRN_SYSTEMD_UNIT_DIR /lib/systemd/system CACHE PATH "Where the systemd units go")
set(ZRN_INITD_DIR /etc/init.d CACHE PATH "Where the script for boards without systemd goes")
set(ZRN_MAN_DIR /usr/share/man CACHE PATH "Root of the manual page sections")
set(ZRN_TMPFILES_DIR /usr/lib/tmpfiles.d CACHE PATH "Where systemd-tmpfiles snippets go")
set(ZRN_MODULES_LOAD_DIR /usr/lib/modules-load.d CACHE PATH "Where the kernel modules to load at boot are named")

# The board program is installed under its version, which the supervisor
# compares to choose the newest. The programs' --version is the one home of it.
set(ZRN_VERSION_HEADER ${PROJECT_SOURCE_DIR}/common/cli.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZRN_VERSION_HEADER})
file(STRINGS ${ZRN_VERSION_HEADER} ZRN_VERSION_LINE REGEX "VERSION = \"[0-9]+\\.[0-9]+\\.[0-9]+\"")
if(NOT ZRN_VERSION_LINE MATCHES "\"([0-9]+\\.[0-9]+\\.[0-9]+)\"")
  message(FATAL_ERROR "No VERSION of three numbers in ${ZRN_VERSION_HEADER}")
endif()
set(ZRN_SOFT_VERSION ${CMAKE_MATCH_1})

# --- programs --------------------------------------------------------------
install(PROGRAMS $<TARGET_FILE:zrn_board> DESTINATION ${ZRN_PROGRAM_SUBDIR}
  RENAME zrn_board_${ZRN_SOFT_VERSION} COMPONENT board)
install(TARGETS hubwake RUNTIME DESTINATION ${ZRN_PROGRAM_SUBDIR} COMPONENT board)
install(TARGETS zrn_monitor RUNTIME DESTINATION ${ZRN_PROGRAM_SUBDIR} COMPONENT board)
# A renamed program is installed as a plain file, which --strip (and the
# package) would leave with its debug information; strip it as a target is.
# Stripped as Debian strips: the compiler's notes and comment sections go too.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(prog zrn_board_${ZRN_SOFT_VERSION} zrn_monitor hubwake)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ZRN_PROGRAM_SUBDIR}/\${prog}\"
        RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR \"strip of \${prog} failed\")
      endif()
    endforeach()
  endif()" COMPONENT board)
# The home directory: a link to each program, so that they are started from
# it and take it as theirs.
install(CODE "
  set(home \"\$ENV{DESTDIR}${ZRN_HOME_DIR}\")
  file(MAKE_DIRECTORY \"\${home}\")
  foreach(prog zrn_board_${ZRN_SOFT_VERSION} zrn_monitor)
    file(REMOVE \"\${home}/\${prog}\")
    file(CREATE_LINK \"\${CMAKE_INSTALL_PREFIX}/${ZRN_PROGRAM_SUBDIR}/\${prog}\" \"\${home}/\${prog}\" SYMBOLIC)
  endforeach()" COMPONENT board)
# The supervisor appends its restart log to /etc/ZRN/temp_f_1 and does not make
# the directory; without it the log would never be written.
install(DIRECTORY DESTINATION /etc/ZRN COMPONENT board)

# The simulated SU is a bench tool for a host that plays the well pad. It goes
# into the programs' bench/ directory: with the tree it simulates, off the
# system's PATH and out of the programs' own directory.
install(TARGETS zrn_su_sim RUNTIME DESTINATION ${ZRN_PROGRAM_SUBDIR}/bench COMPONENT bench)
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ZRN_PROGRAM_SUBDIR}/bench/zrn_su_sim\"
      RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR \"strip of zrn_su_sim failed\")
    endif()
  endif()" COMPONENT bench)

# systemd-tmpfiles makes the stick's mount point at boot (a package may not
# ship anything under /mnt).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/zrn01.tmpfiles DESTINATION ${ZRN_TMPFILES_DIR}
  RENAME zrn01.conf COMPONENT board)
# systemd-modules-load loads the sticks' disk driver at boot, before the unit.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/zrn01.modules-load DESTINATION ${ZRN_MODULES_LOAD_DIR}
  RENAME zrn01.conf COMPONENT board)

# The integrator's configuration file, as a commented example of every key at
# its built-in value; a conffile, so that an upgrade keeps what was written.
set(ZRN_CONFIG_DIR /etc/zrn01)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/zrn01.conf DESTINATION ${ZRN_CONFIG_DIR} COMPONENT board)

# --- manual pages, compressed as Debian keeps them --------------------------
set(ZRN_MAN_PAGES zrn_board.8 zrn_monitor.8 hubwake.8 zrn01.conf.5 zrn_su_sim.1)
set(ZRN_MAN_OUT ${CMAKE_BINARY_DIR}/packaging/man)
set(ZRN_MAN_GZ)
foreach(page ${ZRN_MAN_PAGES})
  set(src ${PROJECT_SOURCE_DIR}/packaging/man/${page})
  set(gz ${ZRN_MAN_OUT}/${page}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZRN_MAN_OUT}
    COMMAND gzip -9nc ${src} > ${gz}
    DEPENDS ${src} VERBATIM)
  list(APPEND ZRN_MAN_GZ ${gz})
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  set(component board)
  if(section STREQUAL "1")
    set(component bench)
  endif()
  install(FILES ${gz} DESTINATION ${ZRN_MAN_DIR}/man${section} COMPONENT ${component})
endforeach()
add_custom_target(zrn_man_pages ALL DEPENDS ${ZRN_MAN_GZ})

# --- boot units --------------------------------------------------------------
# They name the programs by the prefix given at install time (cmake --install
# --prefix, or the package's) and the home directory, so they are written out
# when installing.
set(ZRN_UNITS zrn-hubwake.service zrn-monitor.service)
set(ZRN_INIT_NAME zrn-monitor)
set(ZRN_BOOT_OUT ${CMAKE_BINARY_DIR}/packaging/boot)
set(ZRN_BOOT_SOURCES)
foreach(unit ${ZRN_UNITS})
  list(APPEND ZRN_BOOT_SOURCES ${unit})
endforeach()
list(APPEND ZRN_BOOT_SOURCES ${ZRN_INIT_NAME}.init)
# The paths go into ExecStart= lines and a shell script as they stand: a
# blank would split the unit's command, a '%' is a unit specifier, and quotes
# or '$' would be the script's. Such a path is refused rather than written
# into boot files that run something else.
install(CODE "
  foreach(what \"Install prefix;\${CMAKE_INSTALL_PREFIX}\" \"Home directory;${ZRN_HOME_DIR}\")
    list(GET what 0 name)
    list(GET what 1 path)
    if(NOT \"\${path}\" MATCHES \"^/[A-Za-z0-9/._+-]*$\")
      message(FATAL_ERROR \"\${name} '\${path}': the boot units and the init script take an absolute path of letters, digits and / . _ + - only\")
    endif()
  endforeach()
  set(ZRN_PROGRAMS \"\${CMAKE_INSTALL_PREFIX}/${ZRN_PROGRAM_SUBDIR}\")
  set(ZRN_HOME \"${ZRN_HOME_DIR}\")
  foreach(f ${ZRN_BOOT_SOURCES})
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/\${f}.in\" \"${ZRN_BOOT_OUT}/\${f}\" @ONLY)
  endforeach()" COMPONENT board)
foreach(unit ${ZRN_UNITS})
  install(FILES ${ZRN_BOOT_OUT}/${unit} DESTINATION ${ZRN_SYSTEMD_UNIT_DIR} COMPONENT board)
endforeach()
install(PROGRAMS ${ZRN_BOOT_OUT}/${ZRN_INIT_NAME}.init DESTINATION ${ZRN_INITD_DIR}
  RENAME ${ZRN_INIT_NAME} COMPONENT board)
