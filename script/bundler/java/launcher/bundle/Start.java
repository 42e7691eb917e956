package launcher.bundle;

import java.io.File;
import java.lang.invoke.MethodHandles;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.Arrays;
import java.util.Collections;
import java.util.IdentityHashMap;
import java.util.Set;

// The class that config.json names in a folder made by script/bundle, which
// fills in the two constants and, where it can be compiled, a direct call.
//
// The launcher passes its own path first; the program gets the rest, as
// `java -cp ... Main args` gives them, and sees the properties that java sets.
// The program's main is called directly where it can be (a plain static call
// costs nothing at start-up), else through a method handle: either way
// whatever it throws reaches the caller as it is, not wrapped.
public final class Start {
  // The program's main class, in java's dotted form.
  private static final String MAIN_CLASS = "app.Main";
  // The jars that `java -cp` would be given, relative to the folder, one a line.
  private static final String CLASS_PATH = "app.jar";

  public static void main(String[] args) throws Throwable {
    String[] programArgs = args.length > 0 ? Arrays.copyOfRange(args, 1, args.length) : args;
    setJavaProperties(programArgs);
    try {
      callThroughHandle(programArgs); // the call
    } catch (Throwable t) {
      // Its stack trace then ends where it ends under java.
      hideStart(t, Collections.newSetFromMap(new IdentityHashMap<Throwable, Boolean>()));
      throw t;
    }
  }

  // java.class.path is the start jar (the launcher names it in the folder);
  // programs that find their own jar through it see the jars instead.
  private static void setJavaProperties(String[] programArgs) {
    File folder = new File(System.getProperty("java.class.path", "")).getAbsoluteFile().getParentFile();
    StringBuilder path = new StringBuilder();
    for (String jar : CLASS_PATH.split("\n")) {
      if (path.length() > 0) path.append(File.pathSeparatorChar);
      path.append(new File(folder, jar).getPath());
    }
    System.setProperty("java.class.path", path.toString());
    StringBuilder command = new StringBuilder(MAIN_CLASS);
    for (String arg : programArgs) command.append(' ').append(arg);
    System.setProperty("sun.java.command", command.toString());
  }

  private static void callThroughHandle(String[] programArgs) throws Throwable {
    Class<?> mainClass = Class.forName(MAIN_CLASS, false, Start.class.getClassLoader());
    Method method;
    try {
      method = mainClass.getMethod("main", String[].class);
    } catch (NoSuchMethodException e) {
      method = null;
    }
    if (method == null
        || !Modifier.isStatic(method.getModifiers())
        || method.getReturnType() != void.class) {
      System.err.println(
          "Error: Main method not found in class "
              + MAIN_CLASS
              + ", please define the main method as:\n   public static void main(String[] args)");
      System.exit(1);
    }
    // java runs main of a class that is not public too.
    method.setAccessible(true);
    MethodHandles.lookup().unreflect(method).invokeExact(programArgs);
  }

  private static void hideStart(Throwable t, Set<Throwable> seen) {
    if (t == null || !seen.add(t)) return;
    StackTraceElement[] trace = t.getStackTrace();
    int end = trace.length;
    while (end > 0 && trace[end - 1].getClassName().equals(Start.class.getName())) end--;
    if (end > 0 && end < trace.length) t.setStackTrace(Arrays.copyOf(trace, end));
    hideStart(t.getCause(), seen);
    for (Throwable s : t.getSuppressed()) hideStart(s, seen);
  }
}
