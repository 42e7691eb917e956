/*
 * Pins the exact wording of two launcher messages: the one for a failed JNI_CreateJavaVM, which
 * pairs the numeric code with a meaning, and the one for a main class that was not found.
 */
#include "messages.h"

#include <gtest/gtest.h>

TEST(Messages, VmCreationFailureNamesTheCodeAndItsMeaning) {
  struct Case {
    jint code;
    const char *meaning;
  } cases[] = {
      {JNI_EINVAL, "-6 (invalid arguments, such as a VM option the VM does not recognise)"},
      {JNI_EVERSION, "-3 (JNI version 1.6 is not supported by this VM)"},
      {JNI_ENOMEM, "-4 (not enough memory)"},
      {JNI_ERR, "-1 (unknown error)"},
      {-42, "-42 (unknown error code)"},
  };
  // JNI defines no code -42, so that case reaches the fallback text, which differs from JNI_ERR's.
  for (const Case &c : cases)
    EXPECT_EQ(
        message::vm_not_created(c.code),
        std::string("the Java VM could not be created: JNI_CreateJavaVM returned ") + c.meaning);
}

TEST(Messages, MainClassWithDotsGetsAHintAboutSlashes) {
  EXPECT_EQ(message::main_class_not_found("app/Main"), "main class app/Main not found");
  EXPECT_EQ(message::main_class_not_found("app.Main"),
            "main class app.Main not found (the configuration names classes with '/' separators, "
            "as in app/Main)");
}
