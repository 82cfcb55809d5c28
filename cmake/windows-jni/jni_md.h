/* Machine-dependent JNI definitions for Windows (x64 and x86), where no JDK with its
 * own copy is installed (cross builds). Must agree with the JVM that loads the
 * library: jint is 32-bit, jlong 64-bit, the calling convention __stdcall. */
#ifndef ORVANE_WINDOWS_JNI_MD_H
#define ORVANE_WINDOWS_JNI_MD_H

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef long jint;
typedef __int64 jlong;
typedef signed char jbyte;

#endif
