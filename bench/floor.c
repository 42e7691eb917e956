/* The floor for start-up: load libjvm, create the VM with the class path,
   call main with an empty array, destroy the VM. Nothing else.
   usage: floor <libjvm.so> <jar> <main class with '/'> */
#include <dlfcn.h>
#include <jni.h>
#include <stdio.h>
#include <string.h>

typedef jint(JNICALL *create_vm)(JavaVM **, void **, void *);

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  void *library = dlopen(argv[1], RTLD_LAZY);
  if (!library) return 3;
  create_vm create = (create_vm)dlsym(library, "JNI_CreateJavaVM");
  char class_path[4096];
  snprintf(class_path, sizeof class_path, "-Djava.class.path=%s", argv[2]);
  JavaVMOption option = {class_path, NULL};
  JavaVMInitArgs init = {JNI_VERSION_1_6, 1, &option, JNI_FALSE};
  JavaVM *vm;
  JNIEnv *env;
  if (create(&vm, (void **)&env, &init) != JNI_OK) return 4;
  jclass string = (*env)->FindClass(env, "java/lang/String");
  jobjectArray args = (*env)->NewObjectArray(env, 0, string, NULL);
  jclass main_class = (*env)->FindClass(env, argv[3]);
  jmethodID main_method =
      (*env)->GetStaticMethodID(env, main_class, "main", "([Ljava/lang/String;)V");
  (*env)->CallStaticVoidMethod(env, main_class, main_method, args);
  (*vm)->DestroyJavaVM(vm);
  return 0;
}
