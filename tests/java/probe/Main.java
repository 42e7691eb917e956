package probe;

// Test program: reports what it was started with, then does what the system
// property probe.mode asks (exit:<status>, throw, thread, files, print).
public class Main {
  public static void main(String[] args) throws Exception {
    System.out.println("args " + args.length);
    for (int i = 0; i < args.length; i++) {
      System.out.println("arg " + i + ": " + args[i]);
    }
    String show = System.getProperty("probe.show", "");
    for (String name : show.split(",")) {
      if (!name.isEmpty()) System.out.println("property " + name + "=" + System.getProperty(name));
    }
    System.out.println("maxMemory " + Runtime.getRuntime().maxMemory());
    System.out.println("thread " + Thread.currentThread().getName());

    String mode = System.getProperty("probe.mode", "print");
    if (mode.startsWith("exit:")) {
      System.exit(Integer.parseInt(mode.substring(5)));
    } else if (mode.equals("throw")) {
      throw new IllegalStateException("probe failure");
    } else if (mode.equals("files")) {
      // Each argument's code points, and whether a file of that name exists.
      for (String arg : args) {
        StringBuilder line = new StringBuilder("file:");
        arg.codePoints().forEach(c -> line.append(String.format(" U+%04X", c)));
        System.out.println(line + " exists=" + new java.io.File(arg).exists());
      }
    } else if (mode.equals("thread")) {
      Thread worker = new Thread(() -> {
        try {
          Thread.sleep(1500);
        } catch (InterruptedException e) {
          return;
        }
        System.out.println("worker done");
      });
      worker.start();
      System.out.println("main returns");
    }
  }
}
