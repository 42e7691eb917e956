// End-to-end tests of launcher-linux in temporary application folders, with
// the recording stand-in VM library and with the machine's real JDK.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// The two places, relative to the application folder, where the tests put a VM library. Their
// order matters to the launcher: VmLibraryLocations expects the amd64 one to be tried first and
// the modern one after it, so a file in the first place hides one in the second.
const std::string kAmd64Layout = "jre/lib/amd64/server/libjvm.so";
const std::string kModernLayout = "jre/lib/server/libjvm.so";
const std::string kJdkJvm = std::string(JDK_HOME) + "/lib/server/libjvm.so";

// An application folder: the launcher, config.json, and a VM library.
struct App {
  // Declared first because the constructor body derives every other path from it, and because
  // members are destroyed in reverse order, so the folder outlives the strings that name places in
  // it.
  TempDir root{"launcher-e2e"};
  std::string dir;
  std::string launcher;
  std::string log;

  // The launcher is copied, not linked: it takes its folder from the real path of its executable,
  // so a link would lead it to the build folder and away from this config.json. The log lies in
  // the root, beside the application folder rather than in it, so the folder holds nothing but
  // what a test put there.
  explicit App(const std::string &folder = "app") {
    dir = root.mkdirs(folder);
    launcher = dir + "/launcher-linux";
    fs::copy_file(LAUNCHER_LINUX, launcher);
    log = root.path() + "/vm.log";
  }
  void config(const std::string &json) const { root.write(rel("config.json"), json); }
  void standin(const std::string &layout = kAmd64Layout) const { copy_in(STANDIN_JVM, layout); }
  // The VM library is a link, not a copy, so that its real path stays inside the JDK, where the
  // rest of the runtime lies around it. The probe jar is copied because the configurations name it
  // relative to the application folder. Call this once per App: making a link or copying over a
  // name that exists throws.
  void real_jdk(const std::string &layout = kAmd64Layout) const {
    make_dirs(fs::path(dir + "/" + layout).parent_path());
    fs::create_symlink(kJdkJvm, dir + "/" + layout);
    fs::copy_file(PROBE_JAR, dir + "/probe.jar");
  }
  // The folders must exist before copy_file, which does not make them. An existing target makes it
  // throw, so a test cannot silently replace one library with another in the same place.
  void copy_in(const std::string &from, const std::string &layout) const {
    make_dirs(fs::path(dir + "/" + layout).parent_path());
    fs::copy_file(from, dir + "/" + layout);
  }
  // Gives a path as TempDir::write takes it, relative to the root: with the folder "app",
  // "config.json" becomes "app/config.json".
  std::string rel(const std::string &name) const {
    return fs::relative(dir, root.path()).string() + "/" + name;
  }
  // LAUNCHER_WRAPPER (a command and its options, separated by spaces) runs
  // the launcher under a tool such as valgrind.
  RunResult start(std::vector<std::string> args = {}, RunOptions options = {}) const {
    args.insert(args.begin(), launcher);
    if (const char *wrapper = std::getenv("LAUNCHER_WRAPPER")) {
      // Extraction splits at white space and knows no quoting, so an option of the wrapper cannot
      // hold a space. With "valgrind -q" the command becomes valgrind, -q, the launcher, then the
      // test's arguments. An unset or blank variable leaves the command as it was.
      std::istringstream words(wrapper);
      std::vector<std::string> prefix{std::istream_iterator<std::string>(words), {}};
      args.insert(args.begin(), prefix.begin(), prefix.end());
    }
    // emplace does not replace a value the caller has already set. LargeInputs relies on this to
    // send the log to /dev/null; an assignment here would undo that.
    options.env.emplace("STANDIN_LOG", log);
    return run(args, options);
  }
  // The recorded calls, one per line and in order. Tests that expect the VM library to stay
  // untouched check that the log file does not exist instead of reading it here.
  std::vector<std::string> calls() const { return split_lines(read_file(log)); }
};

// The standard output expected of a start with "jar" and "mainClass". For the folder /t/app,
// a.jar, M and one option -Dx=1 it gives "config file: /t/app/config.json", "jar: /t/app/a.jar",
// "mainClass: M" and "vmArg 0: -Dx=1", each ending in a newline. The jar is joined to the folder
// as it stands, so a literal $APPDIR in its name stays visible. The java start prints other lines,
// and its test spells them out.
std::string report(const std::string &dir, const std::string &jar, const std::string &main_class,
                   const std::vector<std::string> &vm_args = {}) {
  std::string text = "config file: " + dir + "/config.json\njar: " + dir + "/" + jar +
                     "\nmainClass: " + main_class + "\n";
  for (size_t i = 0; i < vm_args.size(); ++i)
    text += "vmArg " + std::to_string(i) + ": " + vm_args[i] + "\n";
  return text;
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Compares the whole call log, so an extra, missing or reordered call fails as surely as a wrong
// value. The three options are the class path and the two configured ones. The five arguments are
// the launcher's own path and the four given here, which means that main sees the path at index 0,
// unlike a program started by java. "--help" must reach the program and not be taken by the
// launcher.
TEST(StandinLaunch, ReportOptionsAndCallsInOrder) {
  App app;
  app.standin();
  app.config(
      R"({"jar": "app.jar", "mainClass": "app/Main", "vmArgs": ["-Xmx512m", "-Dapp.mode=test"]})");
  const RunResult result = app.start({"a", "b c", "\xc3\xa9t\xc3\xa9", "--help"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, report(app.dir, "app.jar", "app/Main", {"-Xmx512m", "-Dapp.mode=test"}));
  const std::vector<std::string> expected = {
      "JNI_CreateJavaVM version=0x10006 nOptions=3 ignoreUnrecognized=0 initial-thread=yes",
      "option 0: -Djava.class.path=" + app.dir + "/app.jar",
      "option 1: -Xmx512m",
      "option 2: -Dapp.mode=test",
      "FindClass java/lang/String",
      "NewObjectArray length=5 class=java/lang/String initial=null",
      "NewStringUTF " + app.launcher,
      "SetObjectArrayElement String[] index=0",
      "NewStringUTF a",
      "SetObjectArrayElement String[] index=1",
      "NewStringUTF b c",
      "SetObjectArrayElement String[] index=2",
      "NewStringUTF \xc3\xa9t\xc3\xa9",
      "SetObjectArrayElement String[] index=3",
      "NewStringUTF --help",
      "SetObjectArrayElement String[] index=4",
      "FindClass app/Main",
      "GetStaticMethodID app/Main main ([Ljava/lang/String;)V",
      "CallStaticVoidMethod app/Main args=String[] length=5",
      "arg 0: " + app.launcher,
      "arg 1: a",
      "arg 2: b c",
      "arg 3: \xc3\xa9t\xc3\xa9",
      "arg 4: --help",
      "DestroyJavaVM options-intact=yes",
  };
  EXPECT_EQ(app.calls(), expected);
}

// The java start: its report lines, the options around the configured ones,
// and, with a VM that has no java launcher helper (as the stand-in has none),
// the class's static main with the fixed and the user's arguments.
TEST(StandinLaunch, JavaStartWithoutLauncherHelperFallsBackToStaticMain) {
  App app;
  app.standin();
  // The user's "u" follows the fixed "-f", and the default "-h" must not appear because the user
  // gave an argument. The main module "m/app.Main" is used in two halves: "m" goes into
  // jdk.module.main, and app.Main becomes app/Main for FindClass.
  app.config(R"({"classPath": ["a.jar", "lib/b.jar"], "modulePath": ["mods/m.jar"],
                 "mainModule": "m/app.Main", "arguments": ["-f"], "defaultArguments": ["-h"],
                 "vmArgs": ["-Dx=$APPDIR"]})");
  const RunResult result = app.start({"u"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "config file: " + app.dir + "/config.json\nclassPath: " + app.dir +
                            "/a.jar:" + app.dir + "/lib/b.jar\nmodulePath: " + app.dir +
                            "/mods/m.jar\nmainModule: m/app.Main\nvmArg 0: -Dx=" + app.dir + "\n");
  // Five options: class path, module path, the configured -Dx, then the module and the command
  // line that the launcher adds after it. The failed lookup of the helper must be followed by
  // ExceptionClear, since most JNI functions may not be called while an exception is pending. The
  // array has length 2 and no launcher path, in contrast to the start with "jar".
  const std::vector<std::string> expected = {
      "JNI_CreateJavaVM version=0x10006 nOptions=5 ignoreUnrecognized=0 initial-thread=yes",
      "option 0: -Djava.class.path=" + app.dir + "/a.jar:" + app.dir + "/lib/b.jar",
      "option 1: --module-path=" + app.dir + "/mods/m.jar",
      "option 2: -Dx=" + app.dir,
      "option 3: -Djdk.module.main=m",
      "option 4: -Dsun.java.command=m/app.Main -f u",
      "FindClass sun/launcher/LauncherHelper",
      "ExceptionClear",
      "FindClass java/lang/String",
      "NewObjectArray length=2 class=java/lang/String initial=null",
      "NewStringUTF -f",
      "SetObjectArrayElement String[] index=0",
      "NewStringUTF u",
      "SetObjectArrayElement String[] index=1",
      "FindClass app/Main",
      "GetStaticMethodID app/Main main ([Ljava/lang/String;)V",
      "CallStaticVoidMethod app/Main args=String[] length=2",
      "arg 0: -f",
      "arg 1: u",
      "DestroyJavaVM options-intact=yes",
  };
  EXPECT_EQ(app.calls(), expected);
}

// The VM reads modified UTF-8: U+1F600 arrives as its surrogate pair, a byte
// that is not UTF-8 as U+FFFD, and other text as given, one call per argument.
TEST(StandinLaunch, ArgumentsReachTheVmInModifiedUtf8) {
  App app;
  app.standin();
  app.config(R"({"jar": "a.jar", "mainClass": "M"})");
  // U+1F600 minus 0x10000 is 0xF600. Its upper ten bits give the surrogate D83D and its lower ten
  // DE00, which as three bytes each are ED A0 BD and ED B8 80. The lone E9 is not complete UTF-8
  // and becomes EF BF BD, the encoding of U+FFFD. The empty argument must still make a string of
  // its own.
  const RunResult result = app.start({"\xf0\x9f\x98\x80.txt", "lat\xe9", "\xc3\xa9t\xc3\xa9", ""});
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<std::string> made;
  // rfind with position 0 can match at the start of the line and nowhere else, so this is a prefix
  // test.
  for (const std::string &call : app.calls())
    if (call.rfind("NewStringUTF", 0) == 0) made.push_back(call);
  EXPECT_EQ(made, (std::vector<std::string>{"NewStringUTF " + app.launcher,
                                            "NewStringUTF \xed\xa0\xbd\xed\xb8\x80.txt",
                                            "NewStringUTF lat\xef\xbf\xbd",
                                            "NewStringUTF \xc3\xa9t\xc3\xa9", "NewStringUTF "}));
}

TEST(StandinLaunch, EveryVmArgumentBecomesItsOwnOptionAndReportLine) {
  App app;
  app.standin();
  // Values that are not strings become text: 0.1 with 17 significant digits, and arrays and
  // objects as the name of their type. "%s%n" shows that no option is used as a format string, the
  // empty string that nothing is skipped, and the repeated option that equal ones are not merged.
  app.config(
      R"({"jar": "a.jar", "mainClass": "M", "vmArgs": [512, 0.1, 1e20, true, null, [1], {"k": 2},
                  "-Da=%s%n", "", "-Da=%s%n"]})");
  const std::vector<std::string> texts = {
      "512",     "0.10000000000000001", "1e+20", "true", "null", "array", "object", "-Da=%s%n", "",
      "-Da=%s%n"};
  const RunResult result = app.start();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, report(app.dir, "a.jar", "M", texts));
  const auto calls = app.calls();
  ASSERT_GT(calls.size(), texts.size() + 1);
  EXPECT_EQ(calls[0],
            "JNI_CreateJavaVM version=0x10006 nOptions=11 ignoreUnrecognized=0 initial-thread=yes");
  // The log opens with the JNI_CreateJavaVM line and option 0, the class path. The configured
  // value i is therefore found at calls[2 + i] under the number i + 1: "512" is value 0, at
  // calls[2], as "option 1: 512".
  for (size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(calls[2 + i], "option " + std::to_string(i + 1) + ": " + texts[i]);
  EXPECT_EQ(calls[2 + texts.size()], "FindClass java/lang/String") << "no option shares storage";
  EXPECT_EQ(calls.back(), "DestroyJavaVM options-intact=yes");
}

// Only VM arguments name files through $APPDIR; the report shows what the VM gets.
TEST(StandinLaunch, AppDirInVmArgumentsIsTheLauncherFolder) {
  // The folder's own name contains $APPDIR, so the text put in place of the variable holds the
  // variable again. Replacement must go on behind the inserted text; scanning it once more would
  // expand it a second time, or without end.
  App app("my $APPDIR app");
  app.standin();
  // The jar and the main class carry the variable to show that they stay as written. The options
  // cover one use, two uses in one option, a lower-case name that is no variable, and a number.
  app.config(R"({"jar": "$APPDIR/a.jar", "mainClass": "$APPDIR", "vmArgs": [
                 "-XX:SharedArchiveFile=$APPDIR/app.jsa", "-Dp=$APPDIR:$APPDIR", "$appdir", 5]})");
  const std::vector<std::string> texts = {"-XX:SharedArchiveFile=" + app.dir + "/app.jsa",
                                          "-Dp=" + app.dir + ":" + app.dir, "$appdir", "5"};
  const RunResult result = app.start();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, report(app.dir, "$APPDIR/a.jar", "$APPDIR", texts));
  const auto calls = app.calls();
  // The loop below reads up to calls[5], that is 2 + 4 - 1, so more than five lines are needed.
  // ASSERT stops the test here, where EXPECT would go on and read past the end.
  ASSERT_GT(calls.size(), texts.size() + 1);
  EXPECT_EQ(calls[1], "option 0: -Djava.class.path=" + app.dir + "/$APPDIR/a.jar");
  for (size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(calls[2 + i], "option " + std::to_string(i + 1) + ": " + texts[i]);
  EXPECT_EQ(calls.back(), "DestroyJavaVM options-intact=yes");
}

TEST(StandinLaunch, EmptyVmArgsGiveTheClassPathOptionAlone) {
  App app;
  app.standin();
  app.config(R"({"jar": "a.jar", "mainClass": "M", "vmArgs": []})");
  const RunResult result = app.start();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, report(app.dir, "a.jar", "M"));
  const auto calls = app.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0],
            "JNI_CreateJavaVM version=0x10006 nOptions=1 ignoreUnrecognized=0 initial-thread=yes");
  EXPECT_EQ(calls[1], "option 0: -Djava.class.path=" + app.dir + "/a.jar");
}

TEST(StandinLaunch, ParseErrorAfterCompleteMembersStillLaunches) {
  App app;
  app.standin();
  // The stray bracket on the second line stands where a comma or the closing brace belongs. The
  // members before it are complete and must still be used, and the error line must come between
  // the "config file" and "jar" lines.
  app.config("{\"jar\": \"a.jar\", \"mainClass\": \"M\", \"vmArgs\": [\"-Dx=1\"]\n]\n");
  const RunResult result = app.start();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "config file: " + app.dir + "/config.json\n" +
                            "Couldn't parse json: syntax error at line 2 near: ]\n" +
                            "jar: " + app.dir + "/a.jar\nmainClass: M\nvmArg 0: -Dx=1\n");
  EXPECT_EQ(app.calls().back(), "DestroyJavaVM options-intact=yes");
}

// Each failing VM step: the report so far, one message, status 1, and no call
// that builds on what the failed step did not deliver.
TEST(StandinLaunch, FailingVmStepsStopWithAMessage) {
  struct Case {
    const char *fail;
    int status;
    std::string message;  // empty: the launcher adds none
    std::vector<std::string> last_calls;
  } cases[] = {
      {"create=-6",
       1,
       "launcher-linux: the Java VM could not be created: JNI_CreateJavaVM returned -6 (invalid "
       "arguments, such as a VM option the VM does not recognise)\n",
       {"option 1: -Dx=1"}},
      {"create=-3",
       1,
       "launcher-linux: the Java VM could not be created: JNI_CreateJavaVM returned -3 (JNI "
       "version "
       "1.6 is not supported by this VM)\n",
       {"option 1: -Dx=1"}},
      {"string-class",
       1,
       "Exception in thread \"main\" standin.Failure\n"
       "launcher-linux: cannot pass the command-line arguments to the Java VM\n",
       {"FindClass java/lang/String", "ExceptionDescribe", "ExceptionClear",
        "DestroyJavaVM options-intact=yes"}},
      {"new-string",
       1,
       "Exception in thread \"main\" standin.Failure\n"
       "launcher-linux: cannot pass the command-line arguments to the Java VM\n",
       {"NewStringUTF ", "ExceptionDescribe", "ExceptionClear",
        "DestroyJavaVM options-intact=yes"}},
      {"main-class",
       1,
       "Exception in thread \"main\" standin.Failure\n"
       "launcher-linux: main class app/Main not found\n",
       {"FindClass app/Main", "ExceptionDescribe", "ExceptionClear",
        "DestroyJavaVM options-intact=yes"}},
      {"main-method",
       1,
       "Exception in thread \"main\" standin.Failure\n"
       "launcher-linux: class app/Main has no static method main with descriptor "
       "([Ljava/lang/String;)V\n",
       {"GetStaticMethodID app/Main main ([Ljava/lang/String;)V", "ExceptionDescribe",
        "ExceptionClear", "DestroyJavaVM options-intact=yes"}},
      {"throw",
       1,
       "Exception in thread \"main\" standin.Thrown\n",
       {"arg 0: ", "DetachCurrentThread pending=yes", "DestroyJavaVM options-intact=yes"}},
      {"exit=7", 7, "", {"arg 0: "}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fail);
    App app;
    app.standin();
    app.config(R"({"jar": "a.jar", "mainClass": "app/Main", "vmArgs": ["-Dx=1"]})");
    const RunResult result = app.start({}, RunOptions{"", {{"STANDIN_FAIL", c.fail}}});
    EXPECT_EQ(result.status, c.status);
    // The report must be whole even when the VM is not created or the process ends inside main, so
    // it has to be written out before the launcher hands over control.
    EXPECT_EQ(result.out, report(app.dir, "a.jar", "app/Main", {"-Dx=1"}))
        << "the report is complete";
    EXPECT_EQ(result.err, c.message);
    const auto calls = app.calls();
    // Keeps the subtraction below from wrapping around, as both sizes are unsigned.
    ASSERT_GE(calls.size(), c.last_calls.size());
    for (size_t i = 0; i < c.last_calls.size(); ++i) {
      // Compares the end of the log: with 12 calls and 4 expected ones, they are matched with
      // calls 8 to 11. Because the last expected call meets the last recorded one, any further
      // call after the failure shifts the match and fails the test. Only the start of each line is
      // compared, so "arg 0: " need not name the launcher's path.
      const std::string &call = calls[calls.size() - c.last_calls.size() + i];
      EXPECT_EQ(call.rfind(c.last_calls[i], 0), 0u)
          << call << " should start with " << c.last_calls[i];
    }
  }
}

// "launchReport": false leaves standard output to the program alone; any
// other value, or none, keeps the whole report. The launch is the same.
TEST(StandinLaunch, LaunchReportIsOffOnlyForFalse) {
  struct Case {
    const char *member;  // added to the configuration
    bool reported;
  } cases[] = {
      {R"(, "launchReport": false)", false},  {R"(, "launchReport": true)", true},
      {R"(, "launchReport": "false")", true}, {R"(, "launchReport": 0)", true},
      {R"(, "launchReport": null)", true},    {"", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.member);
    App app;
    app.standin();
    app.config(std::string(R"({"jar": "a.jar", "mainClass": "app/Main", "vmArgs": ["-Dx=1"])") +
               c.member + "}");
    const RunResult result = app.start({"a"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, c.reported ? report(app.dir, "a.jar", "app/Main", {"-Dx=1"}) : "");
    const auto calls = app.calls();
    // The option and the argument must each be recorded exactly once, which shows that the launch
    // is the same with and without the report.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "option 1: -Dx=1"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "arg 1: a"), 1);
    EXPECT_EQ(calls.back(), "DestroyJavaVM options-intact=yes");
  }
}

// With the report off, every failure still says why on standard error.
TEST(StandinLaunch, FailuresSayWhyWithTheReportOff) {
  struct Case {
    const char *label;
    std::string json;
    const char *fail;  // STANDIN_FAIL
    bool runtime;      // a VM library in the folder
    int status;
    std::string err_start;
  } cases[] = {
      {"VM not created", R"({"launchReport": false, "jar": "a.jar", "mainClass": "app/Main"})",
       "create=-6", true, 1,
       "launcher-linux: the Java VM could not be created: JNI_CreateJavaVM returned -6"},
      {"main throws", R"({"launchReport": false, "jar": "a.jar", "mainClass": "app/Main"})",
       "throw", true, 1, "Exception in thread \"main\" standin.Thrown\n"},
      {"no VM library", R"({"launchReport": false, "jar": "a.jar", "mainClass": "app/Main"})", "",
       false, 1, "launcher-linux: cannot load the Java VM library "},
      {"vmArgs not an array", R"({"launchReport": false, "vmArgs": "-Xmx1g"})", "", true, 1,
       "launcher-linux: \"vmArgs\" in the configuration must be an array of VM options"},
      {"parse error after the switch",
       "{\"launchReport\": false, \"jar\": \"a.jar\", \"mainClass\": \"app/Main\"\n]", "exit=3",
       true, 3, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    App app;
    if (c.runtime) app.standin();
    app.config(c.json);
    const RunResult result = app.start({}, RunOptions{"", {{"STANDIN_FAIL", c.fail}}});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind(c.err_start, 0), 0u) << result.err;
    // One newline means that the message is the whole of standard error, and that nothing of the
    // silenced report has moved there. The row without a message expects none at all.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), c.err_start.empty() ? 0 : 1)
        << result.err;
  }
}

TEST(StandinLaunch, ConfigurationWithoutObjectStopsBeforeTheVm) {
  // A missing file and an empty one give the same parse error line on standard output, so it is
  // the message on standard error that tells them apart. The last two rows are valid JSON of the
  // wrong kind and therefore have no parse error line.
  struct Case {
    const char *label;
    const char *json;  // null: no config.json
    std::string error_line;
    std::string message;
  } cases[] = {
      {"missing", nullptr, "Couldn't parse json: syntax error at line 1 near: \n",
       "cannot read the configuration file {dir}/config.json: No such file or directory"},
      {"empty", "", "Couldn't parse json: syntax error at line 1 near: \n",
       "the configuration file {dir}/config.json holds no JSON object"},
      {"array", "[\"app.jar\"]", "",
       "the configuration file {dir}/config.json holds a JSON array where an object is expected"},
      {"vmArgs text", "{\"vmArgs\": \"-Xmx1g\"}", "",
       "\"vmArgs\" in the configuration must be an array of VM options, not a JSON string"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    App app;
    app.standin();
    if (c.json) app.config(c.json);
    std::string message = c.message;
    const auto dir_at = message.find("{dir}");
    // The table is built before the App exists, so its messages hold a placeholder for the folder;
    // 5 is the length of "{dir}". The row about "vmArgs" has none and stays as it is.
    if (dir_at != std::string::npos) message.replace(dir_at, 5, app.dir);
    const RunResult result = app.start();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "config file: " + app.dir + "/config.json\n" + c.error_line);
    EXPECT_EQ(result.err, "launcher-linux: " + message + "\n");
    EXPECT_FALSE(fs::exists(app.log)) << "the VM library is never touched";
  }
}

TEST(StandinLaunch, VmLibraryLocations) {
  const std::string config = R"({"jar": "a.jar", "mainClass": "M"})";
  {
    SCOPED_TRACE("the layout of Java 9 and later is found when the amd64 one is absent");
    App app;
    app.standin(kModernLayout);
    app.config(config);
    const RunResult result = app.start();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(app.calls().back(), "DestroyJavaVM options-intact=yes");
  }
  {
    SCOPED_TRACE("no runtime at all: both places were tried, the message names the last");
    App app;
    app.config(config);
    const RunResult result = app.start();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, report(app.dir, "a.jar", "M"));
    EXPECT_TRUE(contains(result.err, "launcher-linux: cannot load the Java VM library " + app.dir +
                                         "/" + kModernLayout + ": "))
        << result.err;
    EXPECT_TRUE(contains(result.err, "No such file or directory")) << result.err;
  }
  {
    SCOPED_TRACE("a broken library in the amd64 layout is reported, not passed over");
    App app;
    app.root.write(app.rel(kAmd64Layout), "not an ELF file");
    // A usable library in the second place makes the check sharp: a launcher that went on after
    // any load failure would succeed here with status 0. Only a missing file may lead on to the
    // next place.
    app.standin(kModernLayout);
    app.config(config);
    const RunResult result = app.start();
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(
        contains(result.err, "cannot load the Java VM library " + app.dir + "/" + kAmd64Layout))
        << result.err;
    EXPECT_FALSE(fs::exists(app.log));
  }
  {
    SCOPED_TRACE("a library without JNI_CreateJavaVM");
    App app;
    // A genuine shared library that loads but lacks the entry point, so the failure comes from the
    // symbol lookup and not from loading. The path is that of x86-64 Debian and Ubuntu systems, so
    // this part needs such a machine.
    app.copy_in("/lib/x86_64-linux-gnu/libm.so.6", kAmd64Layout);
    app.config(config);
    const RunResult result = app.start();
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.err, "the Java VM library " + app.dir + "/" + kAmd64Layout +
                                         " does not export JNI_CreateJavaVM: "))
        << result.err;
  }
}

// The launcher's own folder counts, never the working folder or the folder
// of a symbolic link to it.
TEST(StandinLaunch, FolderOfTheExecutableWhateverTheStart) {
  // The names bring a space, characters outside ASCII and printf conversions, so a path that is
  // split at spaces or used as a format string shows up.
  for (const std::string folder : {"app", "my app", "\xc3\xa9t\xc3\xa9 %s %d"}) {
    SCOPED_TRACE(folder);
    App app(folder);
    app.standin();
    app.config(R"({"jar": "a.jar", "mainClass": "M"})");
    // A decoy application in the working folder.
    const std::string elsewhere = app.root.mkdirs("elsewhere");
    app.root.write("elsewhere/config.json", R"({"jar": "decoy.jar", "mainClass": "Decoy"})");
    fs::create_directories(elsewhere + "/jre/lib/amd64/server");
    fs::create_symlink(app.launcher, elsewhere + "/link");

    // A relative path to the real file, a relative link and an absolute link. All start in the
    // decoy's folder, so a launcher that used the working folder or the link's folder would report
    // decoy.jar.
    for (const std::string &command : {std::string("../" + folder + "/launcher-linux"),
                                       std::string("./link"), elsewhere + "/link"}) {
      SCOPED_TRACE(command);
      // Removed so that the calls read below can come from this run alone, not from the command
      // before it.
      fs::remove(app.log);
      // Uses run directly because App::start puts the launcher's absolute path first, and the form
      // of the command is what is tested here. LAUNCHER_WRAPPER has no effect on these runs for
      // the same reason.
      const RunResult result = run({command}, RunOptions{elsewhere, {{"STANDIN_LOG", app.log}}});
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, report(app.dir, "a.jar", "M"));
      const auto calls = app.calls();
      ASSERT_GT(calls.size(), 6u);
      // With no configured options the log opens with the creation, option 0, FindClass and
      // NewObjectArray, so index 4 is the first string made: the program path.
      EXPECT_EQ(calls[4], "NewStringUTF " + command) << "the program path as the caller passed it";
    }
  }
}

// Without /proc the launcher still finds its folder from the path it was
// started by, and never falls back to the working folder.
TEST(StandinLaunch, WithoutProcTheStartPathIsUsed) {
  // The trial run of unshare matters even for root, since a container may forbid new mount
  // namespaces or lack the command.
  if (geteuid() != 0 || system("unshare -m true 2>/dev/null") != 0)
    GTEST_SKIP() << "needs root to hide /proc in a mount namespace";
  App app;
  app.standin();
  app.config(R"({"jar": "a.jar", "mainClass": "M"})");
  const std::string elsewhere = app.root.mkdirs("elsewhere");
  // The empty file system covers /proc inside the new mount namespace, so the rest of the machine
  // keeps its own. The && stops the launcher from running if the mount fails, which would
  // otherwise pass the test with /proc in place. The start path is relative to the working folder
  // "elsewhere".
  const RunResult result = run({"/usr/bin/unshare", "-m", "sh", "-c",
                                "mount -t tmpfs none /proc && exec ../app/launcher-linux"},
                               RunOptions{elsewhere, {{"STANDIN_LOG", app.log}}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, report(app.dir, "a.jar", "M"));
}

// Inputs far beyond hand-written configurations either launch or stop with a
// message. (Their time and memory are measured by bench/large_inputs.sh.)
TEST(LargeInputs, LaunchOrStopWithAMessage) {
  const std::string mb_text = "-Dbig=" + std::string(1 << 20, 'x');
  std::string many_args, many_lines;
  for (int i = 0; i < 100000; ++i) {
    many_args += std::string(i ? "," : "") + "\"-Dk" + std::to_string(i) + "=v\"";
    many_lines += "vmArg " + std::to_string(i) + ": -Dk" + std::to_string(i) + "=v\n";
  }
  std::string ten_mb = "[0";
  while (ten_mb.size() < (10u << 20)) ten_mb += ",123456789";
  ten_mb += "]";
  const std::string deep(100000, '[');
  std::string deep_objects;
  for (int i = 0; i < 100000; ++i) deep_objects += "{\"a\": ";

  struct Case {
    const char *label;
    std::string json;
    int status;
    std::string report_tail;  // what stdout ends with
  } cases[] = {
      {"1 MB string", R"({"jar": "a.jar", "mainClass": "M", "vmArgs": [")" + mb_text + "\"]}", 0,
       "vmArg 0: " + mb_text + "\n"},
      {"100,000 vmArgs", R"({"jar": "a.jar", "mainClass": "M", "vmArgs": [)" + many_args + "]}", 0,
       "mainClass: M\n" + many_lines},
      {"10 MB file", R"({"jar": "a.jar", "mainClass": "M", "data": )" + ten_mb + "}", 0,
       "mainClass: M\n"},
      {"100,000 brackets", deep, 1, "[[[[[[[[\n"},
      {"100,000 brackets in vmArgs", R"({"jar": "a.jar", "mainClass": "M", "vmArgs": )" + deep, 1,
       "[[[[[[[[\n"},
      {"100,000 objects", deep_objects, 1, "{\"a\": {\"a\": \n"},
      {"100,000 objects in vmArgs",
       R"({"jar": "a.jar", "mainClass": "M", "vmArgs": )" + deep_objects, 1, "{\"a\": {\"a\": \n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    App app;
    app.standin();
    app.config(c.json);
    fs::remove(app.log);
    const RunResult result = app.start({}, RunOptions{"", {{"STANDIN_LOG", "/dev/null"}}});
    EXPECT_EQ(result.status, c.status) << result.err.substr(0, 300);
    ASSERT_GE(result.out.size(), c.report_tail.size());
    EXPECT_TRUE(result.out.compare(result.out.size() - c.report_tail.size(), std::string::npos,
                                   c.report_tail) == 0)
        << result.out.substr(0, 300);
    if (c.status != 0) {
      EXPECT_TRUE(contains(result.out, "\nCouldn't parse json: syntax error at line 1 near: "));
      EXPECT_EQ(result.err, "launcher-linux: the configuration file " + app.dir +
                                "/config.json nests arrays and objects deeper than 100 levels\n");
    }
  }
}

// Makes (if need be) the folder `name` in the folder `fd` and gives a
// descriptor of it in place of `fd`, which it closes.
int enter_folder(int fd, const std::string &name) {
  // The result is ignored because the folder often exists already. A real failure shows in openat,
  // which then gives -1. Passed on to the next call, -1 makes every step fail in turn, so callers
  // need to check the final descriptor alone.
  mkdirat(fd, name.c_str(), 0755);
  const int next = openat(fd, name.c_str(), O_DIRECTORY | O_RDONLY);
  close(fd);
  return next;
}

// Nested folders under `root` down to one whose absolute path has `length`
// bytes; deeper than a path can name, so they are made and used through
// descriptors. Returns the descriptor of the deepest folder.
int deep_folder(const std::string &root, size_t length) {
  int fd = open(root.c_str(), O_DIRECTORY | O_RDONLY);
  size_t current = root.size();
  while (current < length) {
    const size_t remaining = length - current - 1;
    // A step is at most 200 bytes, well inside the 255 that Linux file systems commonly allow for
    // a name. With exactly 201 left, a full step would leave room for the next slash but not for a
    // name after it. A step of 150 is taken instead: 201 - 151 leaves 50 bytes for the last
    // folder.
    const size_t step = remaining > 200 && remaining < 202 ? 150 : std::min<size_t>(remaining, 200);
    fd = enter_folder(fd, std::string(step, 'd'));
    current += 1 + step;
  }
  return fd;
}

// Writes a file below the open folder, making the folders of the relative path on the way, for
// places that no absolute path can reach. The mode is reduced by the umask as usual. It returns
// void because ASSERT_EQ requires that.
void copy_at(int folder, const std::string &relative, const std::string &content, mode_t mode) {
  // enter_folder closes the descriptor it is given, so the walk uses a duplicate. The caller's
  // descriptor stays open for further copies and for starting the launcher.
  int fd = dup(folder);
  std::string rest = relative;
  for (auto slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/')) {
    fd = enter_folder(fd, rest.substr(0, slash));
    rest = rest.substr(slash + 1);
  }
  const int file = openat(fd, rest.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_EQ(write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(file);
  close(fd);
}

// Around the 4096 bytes the kernel can report for /proc/self/exe, the
// launcher either finds its real folder or stops with a message; it never
// works from a cut path or reads past what readlink returned.
TEST(LongPath, ExecutablePathsAroundTheLinkLimit) {
  // The folder's path is 15 bytes shorter than the executable's, for "/launcher-linux". At 4000 it
  // has 3985 bytes, and the library path adds 31 to make 4016, which fits the 4095 bytes Linux
  // takes in a path. At 4095 it has 4080: config.json at 4092 can still be read, but the library
  // at 4111 cannot be opened. From 4096 on, the folder itself cannot be found.
  struct Case {
    size_t length;  // of the executable's absolute path
    int status;
    std::string err_part;
  } cases[] = {
      {4000, 0, ""},
      {4095, 1, "cannot load the Java VM library"},
      {4096, 1,
       "cannot find the folder that holds the launcher: /proc/self/exe: File name too long"},
      {4097, 1, "cannot find the folder that holds the launcher"},
      {6000, 1, "cannot find the folder that holds the launcher"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    TempDir root("launcher-long");
    const std::string name = "launcher-linux";
    const int folder = deep_folder(root.path(), c.length - name.size() - 1);
    ASSERT_GE(folder, 0);
    copy_at(folder, name, read_file(LAUNCHER_LINUX), 0755);
    copy_at(folder, "config.json", R"({"jar": "a.jar", "mainClass": "M"})", 0644);
    copy_at(folder, kAmd64Layout, read_file(STANDIN_JVM), 0755);
    RunOptions options;
    // The working folder is passed as a descriptor and the command as "./launcher-linux", since
    // the absolute path can be too long to start by.
    options.working_dir_fd = folder;
    const RunResult result = run({"./" + name}, options);
    close(folder);
    EXPECT_EQ(result.status, c.status) << result.err;
    // The first row has an empty part, which any text contains, so there the status and the folder
    // check below do the work.
    EXPECT_TRUE(contains(result.err, c.err_part)) << result.err;
    if (!result.out.empty()) {
      // The reported folder is the real one, to the last byte.
      const std::string line = split_lines(result.out)[0];
      // Cuts the 13 bytes of "config file: " from the front and the 12 of "/config.json" from the
      // end, which leaves the folder. Its length must then match to the byte, so a shortened path
      // cannot pass.
      const std::string folder_shown = line.substr(13, line.size() - 13 - 12);
      EXPECT_EQ(folder_shown.size(), c.length - name.size() - 1);
      EXPECT_EQ(folder_shown.rfind(root.path() + "/ddd", 0), 0u);
    }
    // The tree can be deeper than an absolute path can name; rm copes because it goes down folder
    // by folder.
    EXPECT_EQ(system(("rm -rf '" + root.path() + "'").c_str()), 0);
  }
}

// The machine's own JDK, reached through the application's jre folder. The
// folders' names are UTF-8, which the VM decodes as such only in a UTF-8 locale
// (in the C locale of a fresh system it finds no jar in "my app \xc3\xa9").
class RealJdk : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *set = std::getenv("LC_ALL");
    if (set) saved_lc_all_ = set;
    had_lc_all_ = set != nullptr;
    setenv("LC_ALL", "C.UTF-8", 1);
  }
  void TearDown() override {
    if (had_lc_all_)
      setenv("LC_ALL", saved_lc_all_.c_str(), 1);
    else
      unsetenv("LC_ALL");
  }
  RunResult launch(App &app, const std::string &vm_args, std::vector<std::string> args = {},
                   RunOptions options = {}) {
    app.config(R"({"jar": "probe.jar", "mainClass": "probe/Main", "vmArgs": [)" + vm_args + "]}");
    return app.start(std::move(args), std::move(options));
  }

 private:
  bool had_lc_all_ = false;
  std::string saved_lc_all_;
};

TEST_F(RealJdk, ArgumentsAndOptionsReachTheProgram) {
  for (const std::string &layout : {kAmd64Layout, kModernLayout}) {
    SCOPED_TRACE(layout);
    App app("my app \xc3\xa9 %d");
    app.real_jdk(layout);
    const RunResult result = launch(app, R"("-Xmx64m", "-Dprobe.show=greeting,java.class.path",
                                            "-Dgreeting=h\u00e9llo w%rld")",
                                    {"one", "two words", "\xe2\x82\xac", "-version"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string expected_report = report(
        app.dir, "probe.jar", "probe/Main",
        {"-Xmx64m", "-Dprobe.show=greeting,java.class.path", "-Dgreeting=h\xc3\xa9llo w%rld"});
    EXPECT_TRUE(contains(result.out, expected_report)) << result.out;
    for (const std::string &line : std::vector<std::string>{
             "args 5\n", "arg 0: " + app.launcher + "\n", "arg 1: one\n", "arg 2: two words\n",
             std::string("arg 3: \xe2\x82\xac\n"), std::string("arg 4: -version\n"),
             std::string("property greeting=h\xc3\xa9llo w%rld\n"),
             "property java.class.path=" + app.dir + "/probe.jar\n",
             std::string("maxMemory 67108864\n"), std::string("thread main\n")})
      EXPECT_TRUE(contains(result.out, line)) << line << " in\n" << result.out;
  }
}

std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix) {
  std::vector<std::string> found;
  for (const std::string &line : split_lines(text))
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  return found;
}

// main gets the Strings that `java` makes from the same bytes in a UTF-8
// locale: characters beyond U+FFFF whole, so that files of those names are
// found, and bytes that are not UTF-8 as U+FFFD.
TEST_F(RealJdk, ArgumentsAreTheStringsJavaMakes) {
  const std::vector<std::string> names = {
      "\xf0\x9f\x98\x80.txt",  // U+1F600
      "\xf0\x9d\x84\x9e",      // U+1D11E
      "\xf0\xa0\x80\x80",      // U+20000, CJK Extension B
      "\xc3\xa9",              // U+00E9
      "lat\xe9",               // Latin-1, not UTF-8
  };
  const std::vector<std::string> expected = {
      "file: U+1F600 U+002E U+0074 U+0078 U+0074 exists=true",
      "file: U+1D11E exists=true",
      "file: U+20000 exists=true",
      "file: U+00E9 exists=true",
      "file: U+006C U+0061 U+0074 U+FFFD exists=false",
  };
  // Malformed pieces that Java's decoder cuts in different ways.
  const std::vector<std::string> malformed = {"\xed\xa0\xbd\xed\xb8\x80",
                                              "\xc0\xaf",
                                              "\xe0\x80\xaf",
                                              "\xf4\x90\x80\x80",
                                              "\xf0\x9f\x98x",
                                              "a\xe2\x82",
                                              "a\xf0\x9f\x98",
                                              "\x80\xbf\xff"};
  App app;
  app.real_jdk();
  const std::string files = app.root.mkdirs("files");
  for (const std::string &name : names) app.root.write("files/" + name, "");
  // The valid names come first because the expected lines are compared with the first results.
  std::vector<std::string> args = names;
  args.insert(args.end(), malformed.begin(), malformed.end());
  // Starting in the folder of the files lets the bare names be found, and the UTF-8 locale makes
  // java decode its arguments as UTF-8. Both programs get the same options, so their results can
  // be compared.
  const RunOptions utf8{files, {{"LC_ALL", "C.UTF-8"}, {"LANG", "C.UTF-8"}}};

  const RunResult ours = launch(app, R"("-Dprobe.mode=files")", args, utf8);
  std::vector<std::string> java = {std::string(JDK_HOME) + "/bin/java", "-Dprobe.mode=files", "-cp",
                                   app.dir + "/probe.jar", "probe.Main"};
  java.insert(java.end(), args.begin(), args.end());
  const RunResult theirs = run(java, utf8);
  ASSERT_EQ(ours.status, 0) << ours.err;
  ASSERT_EQ(theirs.status, 0) << theirs.err;

  std::vector<std::string> our_lines = lines_starting(ours.out, "file: ");
  const std::vector<std::string> their_lines = lines_starting(theirs.out, "file: ");
  ASSERT_EQ(our_lines.size(), 1 + args.size()) << ours.out;
  // Needed before the comparison, because java does not pass its own path to main. The size check
  // above makes sure there is a line to remove.
  our_lines.erase(our_lines.begin());  // the launcher's own path
  EXPECT_EQ(our_lines, their_lines);
  ASSERT_GE(our_lines.size(), expected.size());
  // Agreement with java is not enough on its own: if the probe or the locale went wrong for both,
  // their lines would still be equal. The well-known names are therefore checked against fixed
  // text as well.
  EXPECT_EQ(std::vector<std::string>(our_lines.begin(), our_lines.begin() + expected.size()),
            expected);
}

TEST_F(RealJdk, StartedThroughASymbolicLinkFromAnotherFolder) {
  App app("my app \xc3\xa9 %s");
  app.real_jdk(kModernLayout);
  const std::string elsewhere = app.root.mkdirs("elsewhere");
  fs::create_symlink(app.launcher, elsewhere + "/run-me");
  app.config(R"({"jar": "probe.jar", "mainClass": "probe/Main",
                 "vmArgs": ["-Dprobe.show=java.class.path,home", "-Dhome=$APPDIR"]})");
  // Run directly so that the link is the command: main must see "./run-me" as typed, while
  // $APPDIR, the class path and the configuration follow the link to the real folder.
  const RunResult result = run({"./run-me", "x"}, RunOptions{elsewhere, {}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(contains(result.out, "property home=" + app.dir + "\n")) << result.out;
  EXPECT_TRUE(contains(result.out, "config file: " + app.dir + "/config.json\n")) << result.out;
  EXPECT_TRUE(contains(result.out, "arg 0: ./run-me\narg 1: x\n")) << result.out;
  EXPECT_TRUE(contains(result.out, "property java.class.path=" + app.dir + "/probe.jar\n"))
      << result.out;
}

// A further command in a folder of its own below the application folder, reached
// through a link as /usr/bin reaches it: "appFolder" gives it the application's
// runtime, $APPDIR and paths, in the launcher's own start and in the java start.
TEST_F(RealJdk, AFurtherCommandRunsFromTheApplicationFolderItNames) {
  // The first set of keys is the launcher's own start and names the class with a slash; the second
  // is the java start and names it with a dot.
  const std::string start_keys[] = {R"("jar": "probe.jar", "mainClass": "probe/Main")",
                                    R"("classPath": ["probe.jar"], "mainClass": "probe.Main")"};
  for (const std::string &keys : start_keys) {
    SCOPED_TRACE(keys);
    App app("my app \xc3\xa9");
    app.real_jdk(kModernLayout);
    const std::string tool = app.dir + "/bin/tool";
    make_dirs(tool);
    fs::copy_file(LAUNCHER_LINUX, tool + "/tool");
    // "../.." counts from the command's own folder, so from bin/tool it leads to the application
    // folder. The report must still name the command's config.json, while $APPDIR and the class
    // path come from the application.
    app.root.write(app.rel("bin/tool/config.json"),
                   R"({"appFolder": "../..", )" + keys +
                       R"(, "vmArgs": ["-Dprobe.show=java.class.path,home", "-Dhome=$APPDIR"]})");
    const std::string elsewhere = app.root.mkdirs("usr/bin");
    fs::create_symlink(tool + "/tool", elsewhere + "/tool");
    const RunResult result = run({elsewhere + "/tool", "x"});
    EXPECT_EQ(result.status, 0) << result.err;
    for (const std::string &line :
         {"config file: " + tool + "/config.json\n", "property home=" + app.dir + "\n",
          "property java.class.path=" + app.dir + "/probe.jar\n"})
      EXPECT_TRUE(contains(result.out, line)) << line << " in\n" << result.out;
  }
  // The runtime is the application folder's: none beside the command itself.
  App app;
  app.real_jdk(kModernLayout);
  // "." makes bin itself the application folder. It has no jre, although the folder above it does,
  // so the launch must fail there and not search upwards. The message names the modern layout, the
  // last place tried, with the "." kept in the path.
  app.root.write(app.rel("bin/config.json"), R"({"appFolder": ".", "jar": "probe.jar"})");
  fs::copy_file(LAUNCHER_LINUX, app.dir + "/bin/tool");
  const RunResult result = run({app.dir + "/bin/tool"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(contains(result.err, app.dir + "/bin/./jre/lib/server/libjvm.so")) << result.err;
}

TEST_F(RealJdk, NonDaemonThreadsKeepTheProcessAlive) {
  App app;
  app.real_jdk();
  const RunResult result = launch(app, R"("-Dprobe.mode=thread")");
  EXPECT_EQ(result.status, 0) << result.err;
  // The second search starts where the first text was found, so it proves that the worker finished
  // after main had returned. Without the wait in DestroyJavaVM the process could end before that
  // line.
  const auto main_returns = result.out.find("main returns\n");
  ASSERT_NE(main_returns, std::string::npos) << result.out;
  EXPECT_NE(result.out.find("worker done\n", main_returns), std::string::npos) << result.out;
}

TEST_F(RealJdk, ExitStatusFollowsTheProgram) {
  struct Case {
    const char *vm_args;
    const char *main_class;
    int status;
    std::vector<std::string> err_parts;
  } cases[] = {
      {R"("-Dprobe.mode=exit:7")", "probe/Main", 7, {}},
      {R"("-Dprobe.mode=exit:0")", "probe/Main", 0, {}},
      {R"("-Dprobe.mode=throw")",
       "probe/Main",
       1,
       {"Exception in thread \"main\" java.lang.IllegalStateException: probe failure\n",
        "at probe.Main.main(Main.java"}},
      {R"("-Xnonsense")",
       "probe/Main",
       1,
       {"Unrecognized option: -Xnonsense", "launcher-linux: the Java VM could not be created"}},
      {"",
       "probe/Missing",
       1,
       {"java.lang.NoClassDefFoundError: probe/Missing",
        "launcher-linux: main class probe/Missing not found\n"}},
      {"",
       "probe.Main",
       1,
       {"launcher-linux: main class probe.Main not found (the configuration names"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.vm_args) + " " + c.main_class);
    App app;
    app.real_jdk();
    app.config(std::string(R"({"jar": "probe.jar", "mainClass": ")") + c.main_class +
               R"(", "vmArgs": [)" + c.vm_args + "]}");
    const RunResult result = app.start();
    EXPECT_EQ(result.status, c.status) << result.err;
    // This line is expected in every row, including the one where the VM rejects an option,
    // because the report comes before the VM is created.
    EXPECT_TRUE(contains(result.out, "mainClass: " + std::string(c.main_class) + "\n"))
        << result.out;
    for (const std::string &part : c.err_parts)
      EXPECT_TRUE(contains(result.err, part)) << result.err;
    if (c.err_parts.empty()) {
      EXPECT_EQ(result.err, "");
    }
  }
}

}  // namespace
