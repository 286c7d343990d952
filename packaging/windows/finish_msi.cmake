# What wixl cannot write, written into the package it built (cmake -P, with msitools' msibuild):
# - each program's file version in the File table, read from the program itself, so that an
#   upgrade replaces the older file instead of treating both as unversioned;
# - the close of a running copy as a program of the package's own (the waiter in the Binary
#   table, its exit code not checked): wixl writes CloseRunningProgram as a property action;
# - the upgrade's range up to and including this version, so that a second build of the same
#   version replaces the installed one instead of installing beside it.
#   -D MSI= MSIBUILD= FILE_VERSION= VERSION= UPGRADE_CODE= FILES=<File id>=<path>,...
set(_queries)
string(REPLACE "," ";" _files "${FILES}")
foreach(_entry IN LISTS _files)
  string(REGEX MATCH "^([^=]+)=(.*)$" _ignored "${_entry}")
  set(_id ${CMAKE_MATCH_1})
  execute_process(COMMAND ${FILE_VERSION} ${CMAKE_MATCH_2} OUTPUT_VARIABLE _version
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND _queries -q "UPDATE `File` SET `Version` = '${_version}' WHERE `File` = '${_id}'")
endforeach()
list(APPEND _queries
     -q "UPDATE `CustomAction` SET `Type` = 66, `Source` = 'RestartWaiter' WHERE `Action` = 'CloseRunningProgram'"
     -q "DELETE FROM `Upgrade` WHERE `ActionProperty` = 'WIX_UPGRADE_DETECTED'"
     -q "INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMax`, `Attributes`, `ActionProperty`) VALUES ('{${UPGRADE_CODE}}', '${VERSION}', 513, 'WIX_UPGRADE_DETECTED')")
execute_process(COMMAND ${MSIBUILD} ${MSI} ${_queries} COMMAND_ERROR_IS_FATAL ANY)
