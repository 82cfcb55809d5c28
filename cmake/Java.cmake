# Java sources: the demo program and the VM test programs, compiled with the
# installed JDK 17, and the helper that registers a VM test with CTest.
if(EXISTS /usr/lib/jvm/java-17-openjdk-amd64/bin/javac AND NOT Java_JAVAC_EXECUTABLE)
  set(Java_JAVA_EXECUTABLE /usr/lib/jvm/java-17-openjdk-amd64/bin/java CACHE FILEPATH "")
  set(Java_JAVAC_EXECUTABLE /usr/lib/jvm/java-17-openjdk-amd64/bin/javac CACHE FILEPATH "")
  set(Java_JAR_EXECUTABLE /usr/lib/jvm/java-17-openjdk-amd64/bin/jar CACHE FILEPATH "")
endif()
find_package(Java 17 REQUIRED COMPONENTS Runtime Development)
include(UseJava)
set(CMAKE_JAVA_COMPILE_FLAGS -Xlint:all -Werror --release 17)

# Under a sanitizer the VM gets the sanitizer runtime preloaded: the JVM
# itself is not instrumented, only our library is. The VM's own SIGSEGV
# handling stays its own, and leaks are left to the library's live-object
# counts (the VM keeps memory until exit by design).
set(ORVANE_VM_ENVIRONMENT "")
if(ORVANE_SANITIZE STREQUAL "address")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
                  OUTPUT_VARIABLE ubsan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(ORVANE_VM_ENVIRONMENT
    "ORVANE_VM_PRELOAD=${asan_runtime}:${ubsan_runtime}"
    "ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:use_sigaltstack=0:detect_leaks=0:abort_on_error=1"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
elseif(ORVANE_SANITIZE STREQUAL "thread")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libtsan.so
                  OUTPUT_VARIABLE tsan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(ORVANE_VM_ENVIRONMENT
    "ORVANE_VM_PRELOAD=${tsan_runtime}"
    "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/vm/tsan.supp:halt_on_error=1:exitcode=66")
endif()

# orvane_add_vm_test(<name> JAR <jar target> MAIN <class> LIBRARY_DIR <dir> [ARGS ...]
#                    [TIMEOUT <s>] [PROPERTIES ...])
# Runs the class in a Java VM under -Xcheck:jni; any JNI warning fails the test.
function(orvane_add_vm_test name)
  cmake_parse_arguments(ARG "" "JAR;MAIN;LIBRARY_DIR;TIMEOUT" "ARGS;PROPERTIES" ${ARGN})
  get_target_property(jar ${ARG_JAR} JAR_FILE)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/vm/run_vm_test.sh ${Java_JAVA_EXECUTABLE} ${ARG_LIBRARY_DIR}
            ${jar} ${ARG_MAIN} ${ARG_ARGS})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS vm ${ARG_PROPERTIES})
  if(ORVANE_VM_ENVIRONMENT)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${ORVANE_VM_ENVIRONMENT})
  endif()
endfunction()
