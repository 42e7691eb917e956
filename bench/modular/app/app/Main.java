package app;

public class Main {
  public static void main(String[] args) {
    int found = 0;
    for (greet.spi.Greeter g : java.util.ServiceLoader.load(greet.spi.Greeter.class)) {
      System.out.println(g.greet(String.join(" ", args)));
      found++;
    }
    System.exit(found == 1 ? 0 : 3);
  }
}
