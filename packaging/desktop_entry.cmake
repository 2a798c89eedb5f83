# Run by `cmake --install`: writes the desktop entry naming the installed program by its absolute
# path, taken from the prefix of this install (`--prefix` included), so that the entry and its
# scheme handlers work whether or not that prefix's bin folder is on PATH.
# Set before it runs: MORVA_ENTRY_TEMPLATE, MORVA_ENTRY_SCRATCH, MORVA_BINDIR, MORVA_DATADIR.

set(program "${MORVA_BINDIR}/morva")
if(NOT IS_ABSOLUTE "${program}")
  set(program "${CMAKE_INSTALL_PREFIX}/${program}")
endif()

# Exec= quoting: an argument with a reserved character goes in double quotes, with "\", """, "`"
# and "$" escaped by a backslash; the file's own string escape then doubles each backslash. A
# literal "%" is written "%%" in any case.
string(REPLACE "%" "%%" MORVA_EXEC "${program}")
if(MORVA_EXEC MATCHES "[^A-Za-z0-9/._+%-]")
  string(REPLACE "\\" "\\\\\\\\" MORVA_EXEC "${MORVA_EXEC}")
  foreach(c "\"" "`" "$")
    string(REPLACE "${c}" "\\\\${c}" MORVA_EXEC "${MORVA_EXEC}")
  endforeach()
  set(MORVA_EXEC "\"${MORVA_EXEC}\"")
endif()

get_filename_component(scratch_dir "${MORVA_ENTRY_SCRATCH}" DIRECTORY)
file(MAKE_DIRECTORY "${scratch_dir}")
configure_file("${MORVA_ENTRY_TEMPLATE}" "${MORVA_ENTRY_SCRATCH}" @ONLY)
set(applications "${MORVA_DATADIR}/applications")
if(NOT IS_ABSOLUTE "${applications}")
  set(applications "${CMAKE_INSTALL_PREFIX}/${applications}")
endif()
file(INSTALL DESTINATION "${applications}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${MORVA_ENTRY_SCRATCH}")
