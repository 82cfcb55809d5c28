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
endfunction()
