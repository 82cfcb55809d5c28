/* Native location backend of the Java class
 * com.velqor.k207.browser.attendance.location.JniNativeLocationBackend. */
#ifndef ORVANE_LOCATION_H
#define ORVANE_LOCATION_H

#include <jni.h>

#ifdef __cplusplus
extern "C" {
#endif

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* reserved);

/* Starts one asynchronous location request; returns at once. Results arrive
 * through onNativeCandidate and onNativeComplete on the calling object. */
JNIEXPORT void JNICALL
Java_com_velqor_k207_browser_attendance_location_JniNativeLocationBackend_nativeStart(
    JNIEnv* env, jobject self, jstring identifier, jlong timeoutMs);

/* Cancels the request started under identifier; returns at once. */
JNIEXPORT void JNICALL
Java_com_velqor_k207_browser_attendance_location_JniNativeLocationBackend_nativeCancel(
    JNIEnv* env, jobject self, jstring identifier);

#ifdef __cplusplus
}
#endif

#endif
