package hello;

import java.util.Arrays;

public class Hello {
  public static void main(String[] args) {
    System.out.println("Hello from Java " + System.getProperty("java.version") + " in "
        + System.getProperty("java.home"));
    System.out.println("greeting: " + System.getProperty("hello.greeting", "(none)"));
    System.out.println("arguments: " + Arrays.toString(args));
  }
}
