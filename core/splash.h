#pragma once

#include <string>

#include "config.h"

// The splash screen that java shows before its VM starts, for its -splash:
// option or the main jar's SplashScreen-Image: config.json's "splash" names
// the image.

// The image to show, with "$APPDIR" replaced by the application folder; empty
// where none is configured or the VM options make the program headless (the
// last -Djava.awt.headless= says "true"), as java then shows none.
std::string splash_image(const LaunchConfiguration &config);

// Shows the image through the runtime's own splash-screen library, which the
// program's SplashScreen.getSplashScreen() then finds. Anything that keeps it
// from showing (no display, a runtime without the library, an unreadable image)
// leaves it out silently, as java does; nothing is loaded without an image.
void show_splash(const LaunchConfiguration &config);
