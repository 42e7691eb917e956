var s = 0; for (var i = 0; i < 20000; i++) s += Math.sqrt(i); java.lang.Thread.sleep(10); print(s > 0)
