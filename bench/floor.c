/* The floor for start-up: load libjvm, create the VM with the class path and
   the VM options given, call main with the program's own path as the one
   argument (as the launcher gives it), or the arguments after "--", destroy the
   VM. Nothing else.
   usage: floor <libjvm.so> <jar> <main class with '/'> [VM option]... [-- ARG...] */
#include <dlfcn.h>
#include <jni.h>
#include <stdio.h>
#include <string.h>

typedef jint(JNICALL *create_vm)(JavaVM **, void **, void *);

enum { max_options = 64 };

int main(int argc, char **argv) {
  if (argc < 4 || argc - 3 > max_options) return 2;
  void *library = dlopen(argv[1], RTLD_LAZY);
  if (!library) return 3;
  create_vm create = (create_vm)dlsym(library, "JNI_CreateJavaVM");
  char class_path[4096];
  snprintf(class_path, sizeof class_path, "-Djava.class.path=%s", argv[2]);
  JavaVMOption options[max_options] = {{class_path, NULL}};
  int end = 4;
  while (end < argc && strcmp(argv[end], "--") != 0) end++;
  for (int i = 4; i < end; i++) options[i - 3].optionString = argv[i];
  JavaVMInitArgs init = {JNI_VERSION_1_6, end - 3, options, JNI_FALSE};
  JavaVM *vm;
  JNIEnv *env;
  if (create(&vm, (void **)&env, &init) != JNI_OK) return 4;
  jclass string = (*env)->FindClass(env, "java/lang/String");
  jobjectArray args;
  if (end < argc) {
    args = (*env)->NewObjectArray(env, argc - end - 1, string, NULL);
    for (int i = end + 1; i < argc; i++)
      (*env)->SetObjectArrayElement(env, args, i - end - 1, (*env)->NewStringUTF(env, argv[i]));
  } else {
    args = (*env)->NewObjectArray(env, 1, string, (*env)->NewStringUTF(env, argv[0]));
  }
  jclass main_class = (*env)->FindClass(env, argv[3]);
  jmethodID main_method =
      (*env)->GetStaticMethodID(env, main_class, "main", "([Ljava/lang/String;)V");
  (*env)->CallStaticVoidMethod(env, main_class, main_method, args);
  (*vm)->DestroyJavaVM(vm);
  return 0;
}
