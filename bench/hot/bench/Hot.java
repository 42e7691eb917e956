package bench;

/** A hot loop for peak speed: sorts and sums arrays of pseudo-random numbers, a
 *  collection of boxed values and strings, for the seconds given, and prints how many
 *  rounds it made in the last of them. */
public final class Hot {
  public static void main(String[] args) {
    long seconds = args.length > 0 ? Long.parseLong(args[0]) : 10;
    long end = System.nanoTime() + seconds * 1_000_000_000L;
    long lastSecond = end - 1_000_000_000L;
    long seed = 42;
    long rounds = 0;
    long sum = 0;
    while (System.nanoTime() < end) {
      boolean counted = System.nanoTime() >= lastSecond;
      int[] values = new int[20_000];
      for (int i = 0; i < values.length; i++) {
        seed = seed * 6364136223846793005L + 1442695040888963407L;
        values[i] = (int) (seed >>> 33);
      }
      java.util.Arrays.sort(values);
      java.util.HashMap<Integer, String> map = new java.util.HashMap<>();
      for (int i = 0; i < 2_000; i++) map.put(values[i * 10], Integer.toHexString(values[i]));
      for (String s : map.values()) sum += s.length();
      if (counted) rounds++;
    }
    System.out.println(rounds + " rounds in the last second (" + (sum & 1) + ")");
  }
}
