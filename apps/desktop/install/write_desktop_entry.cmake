# Runs at install time (install(SCRIPT)): writes the desktop entry with the
# full path of the installed program under the prefix of this installation,
# then installs it. Set before: TERVOX_ENTRY_TEMPLATE, TERVOX_ENTRY_WORK_DIR,
# TERVOX_BINDIR, TERVOX_APPLICATIONS_DIR.
set(program "${CMAKE_INSTALL_PREFIX}/${TERVOX_BINDIR}/tervox-sync")
if(program MATCHES "[\n\r]")
  message(FATAL_ERROR "the installation prefix holds a line break, which a desktop entry cannot name")
endif()
# Exec takes the program as one quoted argument: inside the quotes a
# backslash, double quote, backquote and dollar sign take a backslash; the
# entry's string escapes then double every backslash, and a percent sign is
# written twice so that it is no field code.
string(REPLACE "\\" "\\\\" quoted "${program}")
string(REPLACE "\"" "\\\"" quoted "${quoted}")
string(REPLACE "`" "\\`" quoted "${quoted}")
string(REPLACE "$" "\\$" quoted "${quoted}")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
string(REPLACE "%" "%%" quoted "${quoted}")
set(TERVOX_DESKTOP_EXEC "\"${quoted}\"")
# One folder per prefix, so that installations into other prefixes from the
# same build tree never share the file.
string(MD5 prefix_key "${CMAKE_INSTALL_PREFIX}")
set(entry "${TERVOX_ENTRY_WORK_DIR}/${prefix_key}/tervox-sync.desktop")
configure_file("${TERVOX_ENTRY_TEMPLATE}" "${entry}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${TERVOX_APPLICATIONS_DIR}" TYPE FILE FILES "${entry}")
