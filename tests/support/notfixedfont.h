// Fontconfig setups under which Qt reports no usable fixed-pitch font. In both the
// monospace family and "Courier"/"Courier New" prefer the proportional DejaVu
// Sans. In the first DejaVu Sans Mono is scanned as proportional (as some
// monospaced fonts with a few wide glyphs are), though its characters all have
// one advance; in the second it is not there at all, so every font is truly
// proportional. Programs run with FONTCONFIG_FILE set to the file written here.
#pragma once
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/support/kztest.h"

namespace kztest {

// The DejaVu fonts the setups use (fonts-dejavu-core).
inline constexpr const char* kDejaVuDir = "/usr/share/fonts/truetype/dejavu";

enum class TFixedFontSetup {
  MonospacedFlaggedProportional,  // DejaVu Sans Mono there, flagged proportional
  OnlyProportional,               // no monospaced font at all
};

// Writes DIR/fonts.conf (its cache in DIR/cache) for SETUP and answers its path.
inline std::string WriteFixedFontSetup(const std::string& dir, TFixedFontSetup setup) {
  for (const char* f : {"DejaVuSans.ttf", "DejaVuSansMono.ttf"})
    if (!std::filesystem::exists(std::string(kDejaVuDir) + "/" + f))
      throw std::runtime_error(std::string("missing ") + kDejaVuDir + "/" + f + " (fonts-dejavu-core)");
  const std::string path = dir + "/fonts.conf";
  std::string aliases;
  for (const char* family : {"monospace", "Courier", "Courier New"})
    aliases += std::string("  <alias binding=\"strong\"><family>") + family +
               "</family><prefer><family>DejaVu Sans</family></prefer></alias>\n";
  const std::string mono =
      setup == TFixedFontSetup::MonospacedFlaggedProportional
          ? "  <match target=\"scan\">\n"
            "    <test name=\"family\"><string>DejaVu Sans Mono</string></test>\n"
            "    <edit name=\"spacing\" mode=\"assign\"><const>proportional</const></edit>\n"
            "  </match>\n"
          : std::string("  <selectfont><rejectfont><glob>") + kDejaVuDir +
                "/DejaVuSansMono*</glob></rejectfont></selectfont>\n";
  WriteFile(path, std::string("<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
                              "<fontconfig>\n  <dir>") +
                      kDejaVuDir + "</dir>\n  <cachedir>" + dir + "/cache</cachedir>\n" + mono + aliases +
                      "</fontconfig>\n");
  return path;
}

// The first setup: a monospaced font that Qt reports as not fixed-pitch.
inline std::string WriteNotFixedFontconfig(const std::string& dir) {
  return WriteFixedFontSetup(dir, TFixedFontSetup::MonospacedFlaggedProportional);
}

}  // namespace kztest
