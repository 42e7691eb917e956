#include "splash.h"

#include <vector>

#include "host.h"

std::string splash_image(const LaunchConfiguration &config) {
  if (config.splash.empty()) return std::string();
  // java reads the option as AWT does: "true" is headless, any other value not.
  static const std::string headless = "-Djava.awt.headless=";
  bool without_display = false;
  for (const picojson::value &option : config.vm_args) {
    const std::string text = option.to_str();
    if (text.compare(0, headless.size(), headless) == 0)
      without_display = text == headless + "true";
  }
  return without_display ? std::string() : expand_app_dir(config.splash, config.app_directory);
}

void show_splash(const LaunchConfiguration &config) {
  const std::string image = splash_image(config);
  SplashScreenLibrary library;
  if (image.empty() || !splash_screen_library(config.app_folder, library)) return;

  // What java does: the library sets up its display connection (its result is
  // not looked at: Java 8's library returns nothing), then loads the image the
  // library picks for the screen's scale (image@2x.png beside image.png), and
  // names the file for SplashScreen.getImageURL().
  library.init();
  std::string chosen = image;
  float scale = 1;
  if (library.scaled_name_length && library.scaled_name && library.set_scale_factor) {
    const int length = library.scaled_name_length(image.c_str());
    if (length > 0) {
      std::vector<char> scaled(static_cast<size_t>(length) + 1, '\0');
      if (library.scaled_name(nullptr, image.c_str(), &scale, scaled.data(), scaled.size())) {
        library.set_scale_factor(scale);
        chosen = scaled.data();
      }
    }
  }
  library.load_file(chosen.c_str());
  library.set_file_jar_name(image.c_str(), nullptr);
}
