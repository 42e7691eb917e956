/* The floor for start-up: load libjvm, create the VM with the class path and
   the VM options given, call main with the program's own path as the one
   argument (as the launcher gives it), destroy the VM. Nothing else.
   usage: floor <libjvm.so> <jar> <main class with '/'> [VM option]... */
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
  for (int i = 4; i < argc; i++) options[i - 3].optionString = argv[i];
  JavaVMInitArgs init = {JNI_VERSION_1_6, argc - 3, options, JNI_FALSE};
  JavaVM *vm;
  JNIEnv *env;
  if (create(&vm, (void **)&env, &init) != JNI_OK) return 4;
  jclass string = (*env)->FindClass(env, "java/lang/String");
  jobjectArray args = (*env)->NewObjectArray(env, 1, string, (*env)->NewStringUTF(env, argv[0]));
  jclass main_class = (*env)->FindClass(env, argv[3]);
  jmethodID main_method =
      (*env)->GetStaticMethodID(env, main_class, "main", "([Ljava/lang/String;)V");
  (*env)->CallStaticVoidMethod(env, main_class, main_method, args);
  (*vm)->DestroyJavaVM(vm);
  return 0;
}
