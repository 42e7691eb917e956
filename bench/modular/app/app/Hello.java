package app;
public class Hello implements greet.spi.Greeter { public String greet(String who) { return "hello " + who; } }
