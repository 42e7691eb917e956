/*
 * Feeds small JSON files to the launcher's configuration reader and checks what it makes of them:
 * the derived paths, the VM options, the report lines and the reason given when a launch must
 * stop. Most reader tests go through read_config, which writes the file into a folder of its own,
 * reads it and captures the report, so a failed expectation can be traced to one JSON text. The
 * later tests pass the configuration read on to splash_image or program_start and compare the
 * image path, options and arguments that come out. Cases mostly sit in tables that a loop walks,
 * with a trace or message naming the failing one. Since the folder's path differs from run to run,
 * expected texts are built from it or carry a marker that is replaced first.
 */
#include "config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "program.h"
#include "splash.h"
#include "test_support.h"
#include "text.h"

namespace {

// One configuration read from a folder of its own, with all that a test may ask about afterwards.
// It is filled by read_config and handed out by pointer, so folder, configuration and open stream
// live as long as the test holds it.
struct Read {
  // Declared ahead of the configuration and so destroyed after it: the configuration's stream,
  // which stays open after reading, is closed before the folder object goes.
  TempDir dir;
  std::unique_ptr<LaunchConfiguration> config = std::make_unique<LaunchConfiguration>();
  Outcome outcome;
  // The report lines as printed, line ends included; empty when the configuration switched the
  // report off.
  std::string report;

  // The VM arguments in the text form in which start_vm passes them on, but before "$APPDIR" is
  // expanded. A number 512 in the file comes out as "512", so tests can compare plain strings
  // whatever JSON types the array held.
  std::vector<std::string> vm_args() const {
    std::vector<std::string> texts;
    for (const auto &value : config->vm_args) texts.push_back(value.to_str());
    return texts;
  }
};

// Reads a config.json holding `content`, and its report lines as the launch
// prints them; without content there is no file.
std::unique_ptr<Read> read_config(const std::string *content) {
  // A null `content` writes no file, which is how the missing file is tested; an empty string
  // writes an empty one. The two differ in the reason they give, so they must not be merged.
  auto read = std::make_unique<Read>();
  if (content) read->dir.write("config.json", *content);
  std::FILE *report = std::tmpfile();
  // Reading comes before reporting because the file itself may switch the report off:
  // launch_report has its final value only after the read. The outcome is not looked at here, so a
  // failed read still produces its report lines for the tests to check.
  read->outcome = read_launch_configuration(read->dir.path(), *read->config);
  report_configuration_file(*read->config, read->config->launch_report ? report : nullptr);
  // The same stream is written and then read back, and C requires a flush or a repositioning
  // between the two. The rewind then makes the loop below start at the first report line.
  std::fflush(report);
  std::rewind(report);
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, report)) > 0) read->report.append(buffer, n);
  std::fclose(report);
  return read;
}

// Takes string literals and `const char *` table entries, which convert to std::string. An entry
// that is a `const std::string *` picks the function above instead, where null means that there is
// no file.
std::unique_ptr<Read> read_config(const std::string &content) { return read_config(&content); }

TEST(ReadLaunchConfiguration, ValidFileDerivesEveryValueAndReportsOnlyThePath) {
  // The two extra keys show that unknown members are passed over without a report line and that
  // key names are case-sensitive: "Jar" does not replace "jar", so the path still ends in app.jar.
  auto read = read_config(
      R"({"jar": "app.jar", "mainClass": "app/Main", "vmArgs": ["-Xmx512m", "-Dapp.mode=test"],
          "icon": "ignored.png", "Jar": "ignored.jar"})");
  const std::string dir = read->dir.path();
  ASSERT_TRUE(read->outcome.ok()) << read->outcome.message;
  EXPECT_EQ(read->report, "config file: " + dir + "/config.json\n");
  EXPECT_EQ(read->config->file_path, dir + "/config.json");
  EXPECT_EQ(read->config->jar_path, dir + "/app.jar");
  EXPECT_EQ(read->config->main_class, "app/Main");
  EXPECT_EQ(read->config->class_path_option, "-Djava.class.path=" + dir + "/app.jar");
  EXPECT_EQ(read->vm_args(), (std::vector<std::string>{"-Xmx512m", "-Dapp.mode=test"}));
  EXPECT_TRUE(read->config->stream.is_open()) << "the file stays open while the program runs";
}

TEST(ReadLaunchConfiguration, EveryJsonTypeHasItsTextForm) {
  auto read = read_config(R"({"vmArgs": [512, 0.1, 1e20, true, false, null, [1], {"a": 1}, -0, 8.0,
      9007199254740992, 9007199254740993, 0.5, -2.5e-3, "\u00e9", "\ud83d\ude00", "tab\there",
      "", "%s %d", "a\/b\"c\\"]})");
  ASSERT_TRUE(read->outcome.ok()) << read->outcome.message;
  EXPECT_EQ(read->vm_args(), (std::vector<std::string>{"512",
                                                       "0.10000000000000001",
                                                       "1e+20",
                                                       "true",
                                                       "false",
                                                       "null",
                                                       "array",
                                                       "object",
                                                       "-0",
                                                       "8",
                                                       "9007199254740992",
                                                       "9007199254740992",
                                                       "0.5",
                                                       "-0.0025000000000000001",
                                                       "\xc3\xa9",
                                                       "\xf0\x9f\x98\x80",
                                                       "tab\there",
                                                       "",
                                                       "%s %d",
                                                       "a/b\"c\\"}));
}

// No type is refused for these two keys, and an absent one counts as null: `{"vmArgs": []}` gives
// the path "/null" and the main class "null" and still reads without failure. Of two "jar" members
// the last one wins. The percent signs guard against a value being used as a format string on its
// way.
TEST(ReadLaunchConfiguration, JarAndMainClassOfAnyTypeOrAbsentUseTheirTextForm) {
  struct Case {
    const char *json;
    const char *jar_tail;
    const char *main_class;
  } cases[] = {
      {R"({"jar": 5, "mainClass": true})", "/5", "true"},
      {R"({"jar": {"x": 1}, "mainClass": [1]})", "/object", "array"},
      {R"({"vmArgs": []})", "/null", "null"},
      {R"({"jar": "first.jar", "jar": "second.jar", "mainClass": "a.b.C"})", "/second.jar",
       "a.b.C"},
      {R"({"jar": "lib/app 1.0%.jar", "mainClass": "x/Y%n"})", "/lib/app 1.0%.jar", "x/Y%n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json);
    auto read = read_config(c.json);
    ASSERT_TRUE(read->outcome.ok()) << read->outcome.message;
    EXPECT_EQ(read->config->jar_path, read->dir.path() + c.jar_tail);
    EXPECT_EQ(read->config->class_path_option,
              "-Djava.class.path=" + read->dir.path() + c.jar_tail);
    EXPECT_EQ(read->config->main_class, c.main_class);
    // None of the cases gives an option, by an empty array or by no "vmArgs" at all, so nothing
    // may have been added from the other members.
    EXPECT_TRUE(read->vm_args().empty());
  }
}

// A syntax error after complete members still launches with what was read.
TEST(ReadLaunchConfiguration, ParseErrorIsReportedAndPartialValueUsed) {
  // Far longer than a usual line buffer, so that an error text cut at some fixed size would fail
  // the comparison.
  const std::string long_rest(20000, 'x');
  // The error quotes the rest of the line from where parsing stopped, with control characters left
  // out: "@\tnot\rjson" is reported as "@notjson", and the text after the line feed is not quoted.
  // What was complete before that point is kept. An array element whose own value fails leaves a
  // null behind, so `["-Da", @` yields two options, "-Da" and "null". A number too large for a
  // double, 1e999, stops the parse in the same way but under a message without a line.
  struct Case {
    std::string json;
    std::string error;
    std::string jar_tail;
    std::string main_class;
    std::vector<std::string> vm_args;
  } cases[] = {
      {R"({"jar": "a.jar", "mainClass": "m/M", "vmArgs": ["-Xss1m"]] trailing)",
       "syntax error at line 1 near: ] trailing",
       "/a.jar",
       "m/M",
       {"-Xss1m"}},
      {"{\"jar\": \"a.jar\",\n\"mainClass\": \"m/M\",}\n",
       "syntax error at line 2 near: }",
       "/a.jar",
       "m/M",
       {}},
      {"{\"jar\": \"a.jar\",\n\"mainClass\": \"m/M\",\n\"vmArgs\": [\"-Da\", @\tnot\rjson " +
           long_rest + "\n]}",
       "syntax error at line 3 near: @notjson " + long_rest,
       "/a.jar",
       "m/M",
       {"-Da", "null"}},
      {R"({"jar": "a.jar", "mainClass": "m/M", "vmArgs": ["-Da", 1e999]})",
       "number out of range",
       "/a.jar",
       "m/M",
       {"-Da", "null"}},
      {R"({"jar": "a.jar", "mainClass": "m/M" "vmArgs": []})",
       "syntax error at line 1 near: \"vmArgs\": []}",
       "/a.jar",
       "m/M",
       {}},
  };
  for (const Case &c : cases) {
    // Cut to 80 characters, since one case carries 20,000 and would bury the failure message.
    SCOPED_TRACE(c.json.substr(0, 80));
    auto read = read_config(c.json);
    ASSERT_TRUE(read->outcome.ok()) << read->outcome.message;
    EXPECT_EQ(read->report, "config file: " + read->dir.path() +
                                "/config.json\nCouldn't parse json: " + c.error + "\n");
    EXPECT_EQ(read->config->jar_path, read->dir.path() + c.jar_tail);
    EXPECT_EQ(read->config->main_class, c.main_class);
    EXPECT_EQ(read->vm_args(), c.vm_args);
  }
}

TEST(ReadLaunchConfiguration, TextAfterTheRootObjectIsNotRead) {
  auto read = read_config("{\"jar\": \"a.jar\", \"mainClass\": \"m/M\"}\n}}} not json [");
  ASSERT_TRUE(read->outcome.ok());
  // The report has no parse error line here: parsing ends at the brace that closes the root, so
  // the braces and the open bracket after it are neither an error nor a second value.
  EXPECT_EQ(read->report, "config file: " + read->dir.path() + "/config.json\n");
  EXPECT_EQ(read->config->main_class, "m/M");
}

// Without a root object there is nothing to launch: the lines so far stay and
// the launch stops with a reason.
TEST(ReadLaunchConfiguration, NoRootObjectStopsTheLaunch) {
  // Never closed, and a thousand times deeper than the bound of 100, so a parser that recursed
  // once per level without a check could run out of stack.
  const std::string deep(100000, '[');
  struct Case {
    const char *label;
    const std::string *json;  // null: no file at all
    std::string error_line;   // empty: no parse error line
    std::string reason;
  };
  // Named variables because the table below stores their addresses; they have to outlive it. The
  // label, not the content, tells the cases apart in a failure.
  const std::string empty, bom = "\xEF\xBB\xBF{\"jar\": \"a.jar\"}\n", array = "[1, 2]",
                           text = "\"app.jar\"", number = "  42 ", word = "jar: app.jar";
  // Two kinds of failure meet here. Where no value could be parsed at all, the report gains an
  // error line, even for a missing file, whose stream gives the parser nothing to read. Where a
  // complete value of another type is the root, there is no parse error, and just the outcome says
  // what was found. The byte-order mark belongs to the first kind: it is not skipped but quoted as
  // the start of the offending text.
  const Case cases[] = {
      {"missing file", nullptr, "syntax error at line 1 near: ", "No such file or directory"},
      {"empty file", &empty, "syntax error at line 1 near: ", "holds no JSON object"},
      {"byte-order mark", &bom, "syntax error at line 1 near: \xEF\xBB\xBF{\"jar\": \"a.jar\"}",
       "holds no JSON object"},
      {"not JSON", &word, "syntax error at line 1 near: jar: app.jar", "holds no JSON object"},
      {"array root", &array, "", "holds a JSON array where an object is expected"},
      {"string root", &text, "", "holds a JSON string where an object is expected"},
      {"number root", &number, "", "holds a JSON number where an object is expected"},
      {"deep nesting", &deep, "syntax error at line 1 near: ", "deeper than 100 levels"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    auto read = read_config(c.json);
    const std::string path = read->dir.path() + "/config.json";
    std::string expected = "config file: " + path + "\n";
    if (!c.error_line.empty()) expected += "Couldn't parse json: " + c.error_line;
    // Compared as std::string, so by content and not by address. For the deep file only the start
    // of the report is checked, because the error line goes on with whatever remains of its
    // 100,000 brackets; the other reports must match to the last line end.
    if (c.label != std::string("deep nesting"))
      EXPECT_EQ(read->report, expected + (c.error_line.empty() ? "" : "\n"));
    else
      EXPECT_EQ(read->report.rfind(expected, 0), 0u) << read->report.substr(0, 200);
    EXPECT_EQ(read->outcome.status, 1);
    EXPECT_NE(read->outcome.message.find(path), std::string::npos) << read->outcome.message;
    EXPECT_NE(read->outcome.message.find(c.reason), std::string::npos) << read->outcome.message;
  }
}

// Arrays and objects nest at most 100 deep together: deeper stops the launch in
// one line, wherever the nesting is and whatever was read before it, and the
// parse error line stays as the parser words it.
TEST(ReadLaunchConfiguration, NestingDeeperThanTheBoundStopsTheLaunch) {
  // Joins `times` copies of a text, with nothing between them; zero copies give an empty string.
  const auto repeat = [](const std::string &text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
  };
  // Puts a 0 in the middle of `levels` openings and as many closings: nest("[", "]", 2) is
  // "[[0]]". The levels count copies of `open`, not brackets, so "[{\"k\": " taken 60 times nests
  // 120 deep and goes over the bound.
  const auto nest = [&](const std::string &open, const std::string &close, int levels) {
    return repeat(open, levels) + "0" + repeat(close, levels);
  };
  // Opens the root object and leaves it open, so it counts as one level itself: 99 arrays behind
  // it make exactly 100 and are read, while 150 objects make 151 and stop the launch.
  const std::string head = R"({"jar": "a.jar", "mainClass": "m/M", )";
  // The two cases at the bound replace the first brace by one followed by a "jar" member. That
  // gives the root something to launch without adding a level, so 100 and 101 are the true depths.
  struct Case {
    const char *label;
    std::string json;
    bool stops;
  } cases[] = {
      {"100,000 objects, unclosed", repeat("{\"a\":", 100000), true},
      {"objects and arrays in turn", nest("[{\"k\": ", "}]", 60), true},
      {"deep object in vmArgs after the jar",
       head + "\"vmArgs\": " + nest("{\"x\": ", "}", 150) + "}", true},
      {"100 levels, root included",
       nest("{\"a\": ", "}", 100).replace(0, 1, "{\"jar\": \"a.jar\", "), false},
      {"101 levels, root included",
       nest("{\"a\": ", "}", 101).replace(0, 1, "{\"jar\": \"a.jar\", "), true},
      {"arrays 99 deep in vmArgs", head + "\"vmArgs\": " + nest("[", "]", 99) + "}", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    auto read = read_config(c.json);
    const std::string path = read->dir.path() + "/config.json";
    // At the bound itself nothing may show: the launch goes on and the report has no parse error
    // line.
    if (!c.stops) {
      EXPECT_TRUE(read->outcome.ok()) << read->outcome.message;
      EXPECT_EQ(read->report, "config file: " + path + "\n");
      continue;
    }
    EXPECT_EQ(read->outcome.status, 1);
    // The message is compared whole, although a "jar" was read in some of the cases: a partly read
    // value, which is enough to launch after an ordinary syntax error, must not be used once the
    // depth is exceeded.
    EXPECT_EQ(read->outcome.message, "the configuration file " + path +
                                         " nests arrays and objects deeper than 100 levels");
    EXPECT_EQ(
        read->report.rfind(
            "config file: " + path + "\nCouldn't parse json: syntax error at line 1 near: ", 0),
        0u)
        << read->report.substr(0, 200);
  }
}

// Only "launchReport": false switches the report off, once the file is read
// far enough to hold it; nothing else about the launch changes.
TEST(ReadLaunchConfiguration, LaunchReportFalseAloneSilencesTheReport) {
  // The switch has to be the JSON value false under the exact key. The string "false", 0, null and
  // an array holding false leave the report on, and so does the key "LaunchReport". Where a member
  // is repeated, its last value decides.
  struct Case {
    std::string json;
    bool launch_report;
    std::string error_line;  // the parse error, when reported
  } cases[] = {
      {R"({"launchReport": false, "jar": "a.jar", "mainClass": "m/M", "vmArgs": ["-Dx"]})", false,
       ""},
      {R"({"jar": "a.jar", "mainClass": "m/M", "vmArgs": ["-Dx"], "launchReport": true})", true,
       ""},
      {R"({"jar": "a.jar", "mainClass": "m/M", "vmArgs": ["-Dx"]})", true, ""},
      {R"({"jar": "a.jar", "mainClass": "m/M", "vmArgs": ["-Dx"], "launchReport": "false"})", true,
       ""},
      {R"({"jar": "a.jar", "mainClass": "m/M", "vmArgs": ["-Dx"], "launchReport": 0})", true, ""},
      {R"({"jar": "a.jar", "mainClass": "m/M", "vmArgs": ["-Dx"], "launchReport": null})", true,
       ""},
      {R"({"jar": "a.jar", "mainClass": "m/M", "vmArgs": ["-Dx"], "launchReport": [false]})", true,
       ""},
      {R"({"jar": "a.jar", "mainClass": "m/M", "vmArgs": ["-Dx"], "LaunchReport": false})", true,
       ""},
      // The last of two members counts, as for every key.
      {R"({"launchReport": true, "jar": "a.jar", "mainClass": "m/M", "vmArgs": ["-Dx"],
           "launchReport": false})",
       false, ""},
      {R"({"launchReport": false, "jar": "a.jar", "mainClass": "m/M", "vmArgs": ["-Dx"],
           "launchReport": true})",
       true, ""},
      // A parse error after the member: the switch was read, the error line is left out too.
      {R"({"launchReport": false, "jar": "a.jar", "mainClass": "m/M", "vmArgs": ["-Dx"]] x)", false,
       ""},
      // A parse error before it: the file never says, so the report stays.
      {R"({"jar": "a.jar", "mainClass": "m/M", "vmArgs": ["-Dx"]] "launchReport": false})", true,
       "syntax error at line 1 near: ] \"launchReport\": false}"},
      // The member itself cut short.
      {R"({"jar": "a.jar", "mainClass": "m/M", "vmArgs": ["-Dx"], "launchReport": fals)", true,
       "syntax error at line 1 near: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json);
    auto read = read_config(c.json);
    ASSERT_TRUE(read->outcome.ok()) << read->outcome.message;
    EXPECT_EQ(read->config->launch_report, c.launch_report);
    // What the report would be if it were on, error line included. A case that switches it off
    // expects an empty text instead, even where a parse error occurred.
    std::string expected = "config file: " + read->dir.path() + "/config.json\n";
    if (!c.error_line.empty()) expected += "Couldn't parse json: " + c.error_line + "\n";
    EXPECT_EQ(read->report, c.launch_report ? expected : "");
    // These three values are the same in all the cases, which shows that the switch touches the
    // report and nothing else.
    EXPECT_EQ(read->config->jar_path, read->dir.path() + "/a.jar");
    EXPECT_EQ(read->config->main_class, "m/M");
    EXPECT_EQ(read->vm_args(), std::vector<std::string>{"-Dx"});
  }
}

// A failure keeps its message with the report off; without an object the file
// cannot switch the report off.
TEST(ReadLaunchConfiguration, FailuresAreNeverSilenced) {
  {
    // The root object was read, so its "launchReport": false holds and the report stays empty. The
    // wrong type of "vmArgs" still stops the launch, and the reason travels in the outcome, which
    // the switch does not reach.
    auto read = read_config(R"({"launchReport": false, "vmArgs": "-Xmx1g"})");
    EXPECT_EQ(read->outcome.status, 1);
    EXPECT_NE(read->outcome.message.find("\"vmArgs\""), std::string::npos);
    EXPECT_EQ(read->report, "");
  }
  // Neither root is an object. A bare false is not the switch, and the member inside the array
  // belongs to an element and not to the root, so launch_report keeps its initial true.
  for (const char *json : {"false", R"([{"launchReport": false}])"}) {
    SCOPED_TRACE(json);
    auto read = read_config(json);
    EXPECT_EQ(read->outcome.status, 1);
    EXPECT_TRUE(read->config->launch_report);
    EXPECT_EQ(read->report.rfind("config file: " + read->dir.path() + "/config.json\n", 0), 0u);
  }
}

TEST(ReadLaunchConfiguration, VmArgsAbsentOrNullMeanNoOptionsOtherTypesStop) {
  // Absent and null are the same here: both leave the option list empty and let the launch go on,
  // unlike a wrong type.
  for (const char *json : {R"({"jar": "a.jar"})", R"({"jar": "a.jar", "vmArgs": null})"}) {
    SCOPED_TRACE(json);
    auto read = read_config(json);
    EXPECT_TRUE(read->outcome.ok());
    EXPECT_TRUE(read->vm_args().empty());
  }
  // Stopping is deliberate for these types: a single option written without brackets would
  // otherwise be dropped unnoticed. The message must name the key, so that the user can find it.
  for (const char *json :
       {R"({"vmArgs": "-Xmx1g"})", R"({"vmArgs": {"a": 1}})", R"({"vmArgs": 3})"}) {
    SCOPED_TRACE(json);
    auto read = read_config(json);
    EXPECT_EQ(read->outcome.status, 1);
    EXPECT_NE(read->outcome.message.find("\"vmArgs\""), std::string::npos) << read->outcome.message;
  }
}

TEST(ExpandAppDir, EveryExactPlaceholderBecomesTheFolder) {
  // The placeholder is matched as plain text, with no look at what follows: "$APPDIRECTORY" starts
  // with its seven characters, so "/x" takes their place and "ECTORY" stays. An empty folder
  // stands for the root, where "$APPDIR/s.png" has to become "/s.png" with a single slash.
  struct Case {
    const char *text;
    const char *directory;
    const char *expanded;
  } cases[] = {
      {"-Xmx1g", "/opt/app", "-Xmx1g"},
      {"-Djava.library.path=$APPDIR/lib", "/opt/app", "-Djava.library.path=/opt/app/lib"},
      {"-cp:$APPDIR/a:$APPDIR/b", "/opt/app", "-cp:/opt/app/a:/opt/app/b"},
      {"$APPDIR$APPDIR", "/x", "/x/x"},
      {"$APPDIRECTORY", "/x", "/xECTORY"},
      // Only the exact text counts.
      {"$appdir ${APPDIR} $APP DIR $ APPDIR", "/x", "$appdir ${APPDIR} $APP DIR $ APPDIR"},
      // The folder's own text is not expanded again.
      {"$APPDIR/$APPDIR", "/a/$APPDIR %s", "/a/$APPDIR %s//a/$APPDIR %s"},
      // A launcher at the root of the file system, or of a drive.
      {"-splash:$APPDIR/s.png", "", "-splash:/s.png"},
      {"-splash:$APPDIR/s.png", "C:", "-splash:C:/s.png"},
      {"", "/x", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expand_app_dir(c.text, c.directory), c.expanded);
  }
}

}  // namespace

namespace {

// Builds an argv-like array that points into `words`. The strings must therefore outlive the
// result and must not be changed or moved while it is used, which is why the callers keep a named
// vector. An empty word is allowed, as &word[0] is then its terminating null. No null pointer is
// added at the end; the count comes from the vector's size.
std::vector<char *> command_line(std::vector<std::string> &words) {
  std::vector<char *> vector;
  for (std::string &word : words) vector.push_back(&word[0]);
  return vector;
}

}  // namespace

// The keys of the java start: each one, present and not null, asks for it; the
// lists are arrays of strings or nothing.
TEST(JavaStartConfiguration, KeysAreReadAndAnyOfThemAsksForTheJavaStart) {
  // Paths keep the order and the text of the file here: they are not yet joined to the folder,
  // which program_start does later. The empty string among the arguments is kept as an argument of
  // its own.
  auto all = read_config(
      R"({"classPath": ["a.jar", "lib/b c.jar"], "modulePath": ["mods/m.jar"], "mainModule": "m/m.Main",
          "arguments": ["--conf", ""], "defaultArguments": ["-h"], "mainClass": "ignored.Main"})");
  ASSERT_TRUE(all->outcome.ok()) << all->outcome.message;
  EXPECT_TRUE(all->config->java_main);
  EXPECT_EQ(all->config->class_path, (std::vector<std::string>{"a.jar", "lib/b c.jar"}));
  EXPECT_EQ(all->config->module_path, (std::vector<std::string>{"mods/m.jar"}));
  EXPECT_EQ(all->config->main_module, "m/m.Main");
  EXPECT_EQ(all->config->arguments, (std::vector<std::string>{"--conf", ""}));
  EXPECT_EQ(all->config->default_arguments, (std::vector<std::string>{"-h"}));

  // Presence decides, not content: an empty "classPath", "modulePath" or "defaultArguments" asks
  // for the java start, while null counts as absent. "mainClass" and "jar" alone do not ask for
  // it.
  const struct {
    const char *json;
    bool java_main;
  } cases[] = {
      {R"({"jar": "a.jar", "mainClass": "M"})", false},
      {R"({"jar": "a.jar", "mainClass": "M", "classPath": null, "mainModule": null})", false},
      {R"({"mainClass": "M", "classPath": []})", true},
      {R"({"mainModule": "m"})", true},
      {R"({"jar": "a.jar", "mainClass": "M", "arguments": ["x"]})", true},
      {R"({"jar": "a.jar", "mainClass": "M", "defaultArguments": []})", true},
      {R"({"modulePath": []})", true},
  };
  for (const auto &c : cases) {
    auto read = read_config(c.json);
    ASSERT_TRUE(read->outcome.ok()) << c.json << ": " << read->outcome.message;
    EXPECT_EQ(read->config->java_main, c.java_main) << c.json;
  }
}

TEST(JavaStartConfiguration, ListsThatAreNotArraysOfStringsStop) {
  // The type named is that of the value in the wrong place: the whole value where it is no array,
  // otherwise the element, so `["a", 1]` reports a number and `[null]` a null. Elements are not
  // turned into text as those of "vmArgs" are.
  const struct {
    const char *json;
    const char *message;
  } cases[] = {
      {R"({"classPath": "a.jar"})",
       "\"classPath\" in the configuration must be an array of strings; it holds a JSON string"},
      {R"({"modulePath": {"m": 1}})",
       "\"modulePath\" in the configuration must be an array of "
       "strings; it holds a JSON object"},
      {R"({"arguments": ["a", 1]})",
       "\"arguments\" in the configuration must be an array of strings; it holds a JSON number"},
      {R"({"defaultArguments": [null]})",
       "\"defaultArguments\" in the configuration must be an array of strings; it holds a JSON "
       "null"},
  };
  for (const auto &c : cases) {
    auto read = read_config(c.json);
    EXPECT_EQ(read->outcome.status, 1) << c.json;
    EXPECT_EQ(read->outcome.message, c.message);
  }
}

// "splash": the image, with $APPDIR the application folder, unless the VM
// options make the program headless as java reads them (the last one counts,
// and only "true" is headless); it alone never asks for the java start.
TEST(SplashConfiguration, TheImageUnlessHeadless) {
  // The headless option is compared exactly: "TRUE" does not count as true, and
  // "-Djava.awt.headless.x=true" is another property. With true followed by false the image is
  // shown, the other way round it is not. An empty "splash" means none, like null.
  const struct {
    const char *json;
    const char *image;  // after the folder; null: none
  } cases[] = {
      {R"({"jar": "a.jar", "mainClass": "M"})", nullptr},
      {R"({"jar": "a.jar", "mainClass": "M", "splash": null})", nullptr},
      {R"({"jar": "a.jar", "mainClass": "M", "splash": ""})", nullptr},
      {R"({"jar": "a.jar", "mainClass": "M", "splash": "$APPDIR/splash.png"})", "/splash.png"},
      {R"({"classPath": ["a.jar"], "mainClass": "M", "splash": "$APPDIR/img/s p.gif"})",
       "/img/s p.gif"},
      {R"({"splash": "$APPDIR/s.png", "vmArgs": ["-Djava.awt.headless=true"]})", nullptr},
      {R"({"splash": "$APPDIR/s.png", "vmArgs": ["-Djava.awt.headless=true",
           "-Djava.awt.headless=false"]})",
       "/s.png"},
      {R"({"splash": "$APPDIR/s.png", "vmArgs": ["-Djava.awt.headless=false",
           "-Djava.awt.headless=true"]})",
       nullptr},
      {R"({"splash": "$APPDIR/s.png", "vmArgs": ["-Djava.awt.headless=TRUE"]})", "/s.png"},
      {R"({"splash": "$APPDIR/s.png", "vmArgs": ["-Djava.awt.headless.x=true"]})", "/s.png"},
  };
  for (const auto &c : cases) {
    auto read = read_config(c.json);
    ASSERT_TRUE(read->outcome.ok()) << c.json << ": " << read->outcome.message;
    // No splash is an empty string, never a null. The image is not created in the folder, so the
    // path comes back whether or not such a file exists.
    EXPECT_EQ(splash_image(*read->config), c.image ? read->dir.path() + c.image : std::string())
        << c.json;
    // The expectation is taken from the JSON text itself: the single case with "classPath" asks
    // for the java start, and the others must not, though most of them have a "splash".
    EXPECT_EQ(read->config->java_main, std::string(c.json).find("classPath") != std::string::npos);
  }

  // $APPDIR is the application folder that "appFolder" names, not the launcher's.
  auto command = read_config(R"({"appFolder": "..", "splash": "$APPDIR/s.png"})");
  ASSERT_TRUE(command->outcome.ok()) << command->outcome.message;
  // The parent is found by cutting the last part of the path: for a folder /tmp/x, ".." leads to
  // /tmp and the image to /tmp/s.png.
  const std::string folder = command->dir.path();
  EXPECT_EQ(splash_image(*command->config), folder.substr(0, folder.rfind('/')) + "/s.png");

  for (const char *json : {R"({"splash": 5})", R"({"splash": ["s.png"]})"}) {
    auto read = read_config(json);
    EXPECT_EQ(read->outcome.status, 1) << json;
    EXPECT_EQ(read->outcome.message.rfind("\"splash\" in the configuration must be the path of an "
                                          "image; it holds a JSON ",
                                          0),
              0u)
        << read->outcome.message;
  }
}

// What the VM gets and what main gets, with and without the java start.
TEST(ProgramStart, OptionsAndArgumentsAsJavaGivesThem) {
  // The first word of the command line is the program's path. The old start passes it on to main,
  // while the java start drops it and puts the fixed arguments first. Default arguments fill in
  // only when no user argument is there, and an empty one is there: with `{"/x/launcher", ""}`
  // main gets one empty argument and not "-h". The sun.java.command text joins the main class and
  // arguments by single spaces without quotes, hence "x y" is no longer recognisable as one
  // argument in it, and that empty argument leaves "M " with a space at its end.
  const struct {
    const char *name;
    const char *json;
    std::vector<std::string> command_line;
    std::vector<std::string> leading, trailing, arguments;
    LaunchMode mode;
    std::string what;
  } cases[] = {
      {"without the new keys: as ever, program path first",
       R"({"jar": "a.jar", "mainClass": "app/Main", "vmArgs": ["-Dsun.java.command=x"]})",
       {"/x/launcher", "u"},
       {"-Djava.class.path=$APPDIR/a.jar"},
       {},
       {"/x/launcher", "u"},
       LaunchMode::static_main,
       "app/Main"},
      {"class path, fixed then the user's arguments",
       R"({"classPath": ["a.jar", "lib/b.jar"], "mainClass": "app.Main", "arguments": ["-f", "x y"],
           "defaultArguments": ["-h"]})",
       {"/x/launcher", "u", "v w"},
       {"-Djava.class.path=$APPDIR/a.jar;$APPDIR/lib/b.jar"},
       {"-Dsun.java.command=app.Main -f x y u v w"},
       {"-f", "x y", "u", "v w"},
       LaunchMode::main_class,
       "app.Main"},
      {"no user arguments: the default ones",
       R"({"classPath": ["a.jar"], "mainClass": "M", "arguments": ["-f"], "defaultArguments": ["-h"]})",
       {"/x/launcher"},
       {"-Djava.class.path=$APPDIR/a.jar"},
       {"-Dsun.java.command=M -f -h"},
       {"-f", "-h"},
       LaunchMode::main_class,
       "M"},
      {"an empty user argument is one",
       R"({"classPath": ["a.jar"], "mainClass": "M", "defaultArguments": ["-h"]})",
       {"/x/launcher", ""},
       {"-Djava.class.path=$APPDIR/a.jar"},
       {"-Dsun.java.command=M "},
       {""},
       LaunchMode::main_class,
       "M"},
      {"a module: no class path unless given, the main module resolved",
       R"({"modulePath": ["mods/a.jar", "mods/b.jar"], "mainModule": "app/app.Main"})",
       {"/x/launcher", "x"},
       {"--module-path=$APPDIR/mods/a.jar;$APPDIR/mods/b.jar"},
       {"-Djdk.module.main=app", "-Dsun.java.command=app/app.Main x"},
       {"x"},
       LaunchMode::main_module,
       "app/app.Main"},
      {"a module's own main class; no command line at all (the Windows GUI)",
       R"({"classPath": ["c.jar"], "modulePath": ["m"], "mainModule": "app", "defaultArguments": ["d"]})",
       {},
       {"-Djava.class.path=$APPDIR/c.jar", "--module-path=$APPDIR/m"},
       {"-Djdk.module.main=app", "-Dsun.java.command=app d"},
       {"d"},
       LaunchMode::main_module,
       "app"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("config.json", c.json);
    LaunchConfiguration config;
    ASSERT_TRUE(read_launch_configuration(dir.path(), config).ok());
    // A copy, because the table is const and command_line hands out pointers to characters that
    // may be written to.
    std::vector<std::string> words = c.command_line;
    std::vector<char *> vector = command_line(words);
    // The path list separator is given as ';' and not taken from the host, so the expected class
    // paths read the same on each system.
    const ProgramStart start = program_start(
        config, dir.path(), ArgumentState{static_cast<int>(vector.size()), vector.data()}, ';');
    // "$APPDIR" in the expected options stands for the folder.
    auto in_folder = [&dir](std::vector<std::string> texts) {
      // Takes its texts by value and changes the copies. The search goes on behind the inserted
      // folder, so a folder whose own path held the placeholder would not be expanded for ever.
      // The 7 below is the length of "$APPDIR".
      for (std::string &text : texts)
        for (std::string::size_type at = text.find("$APPDIR"); at != std::string::npos;
             at = text.find("$APPDIR", at + dir.path().size()))
          text.replace(at, 7, dir.path());
      return texts;
    };
    EXPECT_EQ(start.leading_options, in_folder(c.leading));
    EXPECT_EQ(start.trailing_options, in_folder(c.trailing));
    EXPECT_EQ(start.arguments, c.arguments);
    EXPECT_EQ(start.mode, c.mode);
    EXPECT_EQ(start.what, c.what);
  }
}

// "$APPDIR" in the configuration's arguments is the folder, as in VM options; a
// user's argument reaches main as typed.
TEST(ProgramStart, ConfiguredArgumentsNameTheFolder) {
  // In the second case the user's "$APPDIR/u" must come through unchanged, next to a configured
  // "$APPDIR/data" that is expanded. It also pushes out both default arguments.
  const struct {
    std::vector<std::string> command_line;
    std::vector<std::string> arguments;  // "@" stands for the folder
  } cases[] = {
      {{"/x/launcher"}, {"--data", "@/data", "@/a;@/b", "-d=@/x"}},
      {{"/x/launcher", "$APPDIR/u"}, {"--data", "@/data", "$APPDIR/u"}},
  };
  for (const auto &c : cases) {
    TempDir dir;
    dir.write("config.json", R"({"classPath": ["a.jar"], "mainClass": "M",
        "arguments": ["--data", "$APPDIR/data"], "defaultArguments": ["$APPDIR/a;$APPDIR/b", "-d=$APPDIR/x"]})");
    LaunchConfiguration config;
    ASSERT_TRUE(read_launch_configuration(dir.path(), config).ok());
    std::vector<std::string> words = c.command_line;
    std::vector<char *> vector = command_line(words);
    std::vector<std::string> expected = c.arguments;
    // A marker other than "$APPDIR" is needed for the expected folder, because the second case
    // expects that very text to survive literally.
    for (std::string &text : expected) text = replace_all(text, "@", dir.path());
    EXPECT_EQ(program_start(config, dir.path(),
                            ArgumentState{static_cast<int>(vector.size()), vector.data()}, ';')
                  .arguments,
              expected);
  }
}

// The GUI launcher hands its command line on only to the java start, as javaw
// does; the launcher's own start keeps main's empty array.
TEST(ProgramStart, ArgumentsForTheJavaStartOnly) {
  // The same three words give two results. Without a java start main gets nothing, not even the
  // program's path. With one, the path is dropped and the two remaining words follow the fixed
  // "-f"; the last of them is empty and still counts, so "-h" is not used.
  const struct {
    const char *json;
    std::vector<std::string> arguments;
  } cases[] = {
      {R"({"jar": "a.jar", "mainClass": "app/Main"})", {}},
      {R"({"classPath": ["a.jar"], "mainClass": "M", "arguments": ["-f"], "defaultArguments": ["-h"]})",
       {"-f", "C:\\My Files\\a b.txt", ""}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    TempDir dir;
    dir.write("config.json", c.json);
    LaunchConfiguration config;
    ASSERT_TRUE(read_launch_configuration(dir.path(), config).ok());
    std::vector<std::string> words = {"C:\\app\\app.exe", "C:\\My Files\\a b.txt", ""};
    std::vector<char *> vector = command_line(words);
    ArgumentState state{static_cast<int>(vector.size()), vector.data()};
    // The flag alone makes the difference: in the table of OptionsAndArgumentsAsJavaGivesThem,
    // which leaves it unset, the old start receives its whole command line.
    state.java_start_only = true;
    EXPECT_EQ(program_start(config, dir.path(), state, ';').arguments, c.arguments);
  }
}

// A command kept below the application folder names that folder with
// "appFolder": its paths then read as the application's own launcher reads them.
TEST(AppFolder, IsFollowedFromTheLauncherFolderPartByPart) {
  TempDir dir;
  const std::string app = dir.path() + "/app";
  // The configuration always lies in app/bin/tool, so two ".." parts reach app and three reach the
  // temporary folder itself. Both kinds of slash separate parts, and "." parts and slashes at the
  // end change nothing. The folders "other" and "sub" are not set up by this test: the path is
  // worked out from its text.
  const struct {
    const char *folder;  // as the file gives it; null: no key
    std::string expected;
  } cases[] = {
      {nullptr, app + "/bin/tool"},
      {"null", app + "/bin/tool"},
      {R"("../..")", app},
      {R"("..\\..\\")", app},
      {R"("./../.././")", app},
      {R"("../../../other")", dir.path() + "/other"},
      {R"("sub")", app + "/bin/tool/sub"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.folder ? c.folder : "no key");
    // A null pointer leaves the key out altogether, while the text "null" writes a JSON null. Both
    // must end at the launcher's own folder.
    const std::string key = c.folder ? std::string(R"("appFolder": )") + c.folder + "," : "";
    dir.write("app/bin/tool/config.json",
              "{" + key + R"("jar": "a.jar", "classPath": ["lib/b.jar"]})");
    LaunchConfiguration config;
    ASSERT_TRUE(read_launch_configuration(app + "/bin/tool", config).ok());
    // The configuration is still the one beside the launcher; "appFolder" moves the application's
    // paths, not the place where the file is looked for.
    EXPECT_EQ(config.file_path, app + "/bin/tool/config.json");
    EXPECT_EQ(config.app_directory, c.expected);
    EXPECT_EQ(config.jar_path, c.expected + "/a.jar");
    // Without a command line at all, count 0 and a null vector, the start is still built. One
    // class path entry is enough here, so the separator does not show in the result.
    const ProgramStart start =
        program_start(config, config.app_directory, ArgumentState{0, nullptr}, ':');
    EXPECT_EQ(start.class_path, c.expected + "/lib/b.jar");
  }
}

TEST(AppFolder, AnythingButARelativePathBelowTheRootStops) {
  // Absolute paths are refused in each form, a slash, a network path or a drive letter, whatever
  // system the test runs on. The message quotes the value after JSON decoding, so the four
  // backslashes written before "server" appear as two. The last case climbs by more ".." parts
  // than the temporary folder is expected to be deep, and must stop instead of staying at the
  // root.
  const struct {
    const char *json;
    const char *message;
  } cases[] = {
      {R"({"appFolder": 2})",
       "\"appFolder\" in the configuration must be a relative path to the "
       "application folder; it holds a JSON number"},
      {R"({"appFolder": ["a"]})", "it holds a JSON array"},
      {R"({"appFolder": ""})", "it holds \"\""},
      {R"({"appFolder": "/opt/app"})", "it holds \"/opt/app\""},
      {R"({"appFolder": "\\\\server\\app"})", "it holds \"\\\\server\\app\""},
      {R"({"appFolder": "C:\\app"})", "it holds \"C:\\app\""},
      {R"({"appFolder": "../../../../../../../../../../../../../../../../../../../.."})",
       "leads above the root from "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    auto read = read_config(c.json);
    EXPECT_EQ(read->outcome.status, 1);
    EXPECT_NE(read->outcome.message.find(c.message), std::string::npos) << read->outcome.message;
  }
}
