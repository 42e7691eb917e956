module greet { exports greet.spi; requires java.logging; }
