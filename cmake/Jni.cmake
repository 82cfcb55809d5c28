# JNI headers for the target: the installed JDK's, and for Windows our own
# jni_md.h (none ships on these machines). Defines the target orvane::jni.
add_library(orvane_jni INTERFACE)
add_library(orvane::jni ALIAS orvane_jni)
if(ORVANE_PLATFORM STREQUAL "windows")
  if(NOT ORVANE_JDK_INCLUDE)
    set(ORVANE_JDK_INCLUDE /usr/lib/jvm/java-17-openjdk-amd64/include)
  endif()
  target_include_directories(orvane_jni SYSTEM INTERFACE
    ${CMAKE_CURRENT_LIST_DIR}/windows-jni ${ORVANE_JDK_INCLUDE})
else()
  if(NOT DEFINED ENV{JAVA_HOME} AND EXISTS /usr/lib/jvm/java-17-openjdk-amd64)
    set(JAVA_HOME /usr/lib/jvm/java-17-openjdk-amd64)
  endif()
  find_package(JNI REQUIRED COMPONENTS JVM)
  target_include_directories(orvane_jni SYSTEM INTERFACE ${JNI_INCLUDE_DIRS})
endif()
