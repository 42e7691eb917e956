/* Machine-dependent JNI types for Windows, as the Windows JDKs declare them:
   the JNI functions use the standard-call convention on 32-bit x86. */
#ifndef LAUNCHER_JNI_MD_H
#define LAUNCHER_JNI_MD_H

#define JNIEXPORT __declspec(dllexport)
/* A VM library being built exports what jni.h declares as imported. */
#ifndef JNIIMPORT
#define JNIIMPORT __declspec(dllimport)
#endif
#define JNICALL __stdcall

typedef long jint;
typedef long long jlong;
typedef signed char jbyte;

#endif
