module app {
  requires greet;
  uses greet.spi.Greeter;
  provides greet.spi.Greeter with app.Hello;
}
