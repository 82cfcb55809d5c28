# orvane-check.exe and the production DLL under Wine, against the test
# location service that the tests' prefix registers as the Geolocator class.
# Each case scripts the service through the environment; the cases that
# change the prefix's service or policies put them back afterwards, and all
# of them hold the prefix's machine state while they run.
add_executable(orvane_check_service_start service_start.cpp)
target_compile_definitions(orvane_check_service_start PRIVATE WIN32_LEAN_AND_MEAN UNICODE)
target_link_libraries(orvane_check_service_start PRIVATE advapi32)

set(ORVANE_CHECK_WINE ${PROJECT_SOURCE_DIR}/tests/windows/wine-run.sh ${ORVANE_WINE} ${ORVANE_WINEPREFIX})
string(REPLACE ";" " " ORVANE_CHECK_WINE_TEXT "${ORVANE_CHECK_WINE}")
set(ORVANE_CHECK_FIXES "cached=fix:47.6062,-122.3321,12.5,133485408000012345;fresh=fix:47.6097,-122.3331,3.5,133485408000000000")
set(ORVANE_CHECK_COORDINATES --coordinate 47.6062 --coordinate -122.3321 --coordinate 47.6097 --coordinate -122.3331)
set(ORVANE_CHECK_REQUEST "\"name\": \"request from a thread in no apartment\", \"result\": \"FAIL\"")
set(ORVANE_CHECK_POLICY "HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows\\AppPrivacy")

# orvane_check_wine(<name> SCRIPT <service script> STATUS <n> [BEFORE <cmd>] [AFTER <cmd>]
#                   [ARGS <program arguments>...] [EXPECT <ere>...] [REJECT <ere>...])
function(orvane_check_wine name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "SCRIPT;STATUS;BEFORE;AFTER" "ARGS;EXPECT;REJECT")
  set(options --status ${ARG_STATUS} ${ORVANE_CHECK_COORDINATES})
  if(ARG_BEFORE)
    list(APPEND options --before "${ORVANE_CHECK_WINE_TEXT} ${ARG_BEFORE} >/dev/null")
  endif()
  if(ARG_AFTER)
    list(APPEND options --after "${ORVANE_CHECK_WINE_TEXT} ${ARG_AFTER} >/dev/null")
  endif()
  foreach(pattern ${ARG_EXPECT})
    list(APPEND options --expect "${pattern}")
  endforeach()
  foreach(pattern ${ARG_REJECT})
    list(APPEND options --reject "${pattern}")
  endforeach()
  add_test(NAME check.windows.${name}
    COMMAND ${ORVANE_RUN_CHECK} ${options} -- ${ORVANE_CHECK_WINE} $<TARGET_FILE:orvane_check> ${ARG_ARGS})
  # A script's ';' would split the property's list.
  string(REPLACE ";" "\\;" script "${ARG_SCRIPT}")
  set_property(TEST check.windows.${name} PROPERTY ENVIRONMENT "ORVANE_TEST_SERVICE_SCRIPT=${script}")
  set_tests_properties(check.windows.${name} PROPERTIES
    FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_machine LABELS "windows;check" TIMEOUT 300)
endfunction()

orvane_check_wine(normal SCRIPT "${ORVANE_CHECK_FIXES}" STATUS 0
  EXPECT "^PASS  requests request from a single-threaded apartment that pumps: permission allowed. cached fix .* accuracy 12.5 m. fresh fix after"
         "^PASS  machine  Geolocation service .lfsvc.: installed, start type manual"
         " 0 failed, 0 skipped$"
  REJECT "^(FAIL|SKIP)")
# A late answer to a start thread whose own code made its single-threaded
# apartment needs the context call that Wine lacks: that request ends
# "unavailable" here, and the program names no machine cause for it. The
# service answers from a thread of its own, which may still beat the start's
# suspension (then that request goes on at once and passes), so either end is
# taken for it, but no other, and no cause but the one for what no check shows.
orvane_check_wine(late_answer SCRIPT "${ORVANE_CHECK_FIXES};access.when=async" STATUS any ARGS --json
  EXPECT "\"name\": \"request from a thread in no apartment\", \"result\": \"PASS\""
         "\"name\": \"request from a multithreaded apartment thread\", \"result\": \"PASS\""
         "\"name\": \"request from a single-threaded apartment that pumps\", \"result\": \"(FAIL\", \"detail\": \"[^\"]*ended ..unavailable|PASS\", \"detail\": \"[^\"]*ended ..timeout)"
  REJECT "\"group\": \"machine\", [^{]*\"result\": \"FAIL\""
         "\"cause\": \"(The|Desktop|No|Windows|Location off)")
orvane_check_wine(denied SCRIPT "access=Denied;access.when=async" STATUS 1 ARGS --json
  EXPECT "${ORVANE_CHECK_REQUEST}.*\"cause\": \"Desktop apps denied\".*\"status\": \"denied\"")
orvane_check_wine(service_disabled SCRIPT "access.create=0x80070422" STATUS 1 ARGS --json
  BEFORE "$<TARGET_FILE:orvane_check_service_start> disabled"
  AFTER "$<TARGET_FILE:orvane_check_service_start> demand"
  EXPECT "\"name\": \"Geolocation service .lfsvc.\", \"result\": \"FAIL\", \"detail\": \"installed, start type disabled.*\"cause\": \"The location service disabled"
         "${ORVANE_CHECK_REQUEST}.*\"cause\": \"The location service disabled.*\"status\": \"unavailable")
# A failure of the platform that no setting explains: asked directly, the
# platform's code is shown, and the request's "unavailable" still gets a cause.
orvane_check_wine(unexplained SCRIPT "access.create=E_FAIL" STATUS 1 ARGS --json
  EXPECT "\"name\": \"RequestAccessAsync\", \"result\": \"FAIL\", \"detail\": \"RequestAccessAsync failed with 0x80004005\".*\"cause\": \"Location unavailable for a reason no check shows\""
         "${ORVANE_CHECK_REQUEST}.*\"status\": \"unavailable\""
         "${ORVANE_CHECK_REQUEST}.*\"cause\": \"Location unavailable for a reason no check shows\"")
orvane_check_wine(location_off SCRIPT "status=Disabled" STATUS 1 ARGS --json
  EXPECT "\"name\": \"LocationStatus\", \"result\": \"FAIL\", \"detail\": \"Disabled.*\"cause\": \"Location off for the device\""
         "${ORVANE_CHECK_REQUEST}.*\"cause\": \"Location off for the device\".*\"status\": \"disabled\"")
orvane_check_wine(no_fix SCRIPT "fresh.when=timeout" STATUS 1 ARGS --json --budget 1000
  EXPECT "${ORVANE_CHECK_REQUEST}.*\"cause\": \"No fix within the budget\".*\"status\": \"unavailable\"")
orvane_check_wine(policy SCRIPT "access=Denied" STATUS 1 ARGS --json
  BEFORE "reg add '${ORVANE_CHECK_POLICY}' /v LetAppsAccessLocation /t REG_DWORD /d 2 /f"
  AFTER "reg delete '${ORVANE_CHECK_POLICY}' /v LetAppsAccessLocation /f"
  EXPECT "\"name\": \"policy LetAppsAccessLocation\", \"result\": \"FAIL\", \"detail\": \"HKLM LetAppsAccessLocation=2: forced off\", \"cause\": \"Desktop apps denied\""
         "${ORVANE_CHECK_REQUEST}.*\"cause\": \"Desktop apps denied\"")
# The host's thread-end watch on Windows.
orvane_check_wine(host.thread_not_detached SCRIPT "" STATUS any
  ARGS --budget 500 --wait-threads --library $<TARGET_FILE:orvane_check_standin>
  EXPECT "^FAIL  library  JNI rules: .*thread [0-9]+ ended attached to the VM")
set_property(TEST check.windows.host.thread_not_detached APPEND PROPERTY ENVIRONMENT
  "ORVANE_STANDIN_BREAKS=thread_not_detached")
# The default budget, as on Linux: a loaded Wine can hold a thread's start for seconds.
orvane_check_wine(host.keeps_rules SCRIPT "" STATUS any
  ARGS --wait-threads --library $<TARGET_FILE:orvane_check_standin>
  EXPECT "^PASS  library  JNI rules: " "^PASS  requests threads detached as they end: [1-9]"
  REJECT "^FAIL  (library|requests)")
# A library that crashes: the crash filter prints the checks made and the
# step, and the program ends with its crash status, not Wine's debugger's 0.
orvane_check_wine(host.crash SCRIPT "" STATUS 70
  ARGS --budget 500 --library $<TARGET_FILE:orvane_check_standin>
  EXPECT "^PASS  library  JNI_OnLoad: "
         "^FAIL  library  the first request: the library crashed with exception 0xc0000005 in this step"
         "^verdict: the library crashed during the first request$")
set_property(TEST check.windows.host.crash APPEND PROPERTY ENVIRONMENT "ORVANE_STANDIN_BREAKS=crash")
# The machine's and the program's architectures, and the DLL's: a DLL of
# another architecture (an empty one, from the other mingw compiler: x86 for
# the x64 build, x64 for the x86 and ARM64 builds) is named as one, not as a
# bad file.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(program_arch x64)
  set(other_arch x86)
  find_program(ORVANE_CHECK_OTHER_CC i686-w64-mingw32-gcc)
else()
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86")
    set(program_arch x86)
  else()
    set(program_arch ARM64)
  endif()
  set(other_arch x64)
  find_program(ORVANE_CHECK_OTHER_CC x86_64-w64-mingw32-gcc)
endif()
if(ORVANE_CHECK_OTHER_CC)
  set(other_dll ${CMAKE_CURRENT_BINARY_DIR}/${other_arch}-empty.dll)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/other-empty.c "int orvane_check_other_empty;\n")
  add_custom_command(OUTPUT ${other_dll}
    COMMAND ${ORVANE_CHECK_OTHER_CC} -shared -o ${other_dll} ${CMAKE_CURRENT_BINARY_DIR}/other-empty.c
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/other-empty.c VERBATIM)
  add_custom_target(orvane_check_other_dll ALL DEPENDS ${other_dll})
orvane_check_wine(wrong_architecture SCRIPT "${ORVANE_CHECK_FIXES}" STATUS 1
  ARGS --library ${other_dll}
  EXPECT "^  program_architecture: ${program_arch}$" "^  machine_architecture: "
         "^  library_architecture: ${other_arch}$"
         "^FAIL  library  loads: .*error 193 .ERROR_BAD_EXE_FORMAT.: the DLL is ${other_arch}, this program ${program_arch}$"
         "cause: The DLL is for another architecture$")
endif()
