// basicsetup: what the "General Setup" (TGenSetupForm) and "Directory Setup"
// (TPathSetupForm) dialogs decide, without Qt: the texts their controls show for
// the current configuration and the checks and stores of their OK.
//
// Paths and display file names are refused when they do not fit their fields
// ("Path too long (at most 50 characters): " + the text), never cut; nothing is
// stored then and the window names the control to focus. Texts are the
// configuration's bytes (Windows-1252 in the window).
#pragma once
#include <array>
#include <cstddef>
#include <string>

#include "common/cfglib.h"

// The host path's capacity (a short string of 90 in the main window).
constexpr size_t kHostPathCapacity = 90;

// "General Setup": the controls' texts and states.
struct TGenSetupModel {
  std::string HostPath;      // "Brakken Path:"
  std::string AutoDropTime;  // "Auto Drop Time:"
  bool DetectNavigator = false, DetectAnsi = false, DetectRip = false, Iemsi = false;
  std::array<std::string, 4> DisplayFiles;  // Connect, Welcome, Maintenance, Mailer Only

  static constexpr const char* kDisplayCaptions[4] = {"Connect Introduction File", "Welcome Introduction File",
                                                     "Maintenance Display File", "Mailer Only Display File"};
  // The controls whose texts the OK checks, for the focus after a refusal.
  enum class TField { None, HostPath, AutoDropTime, Display0, Display1, Display2, Display3 };

  void Load(const TKZConfig& cfg, const std::string& hostHome);
  // Checks every text; on success stores into cfg and hostHome (the host path
  // with a closing "/") and answers TField::None. Otherwise nothing is stored,
  // error holds the message and the field to focus is answered.
  TField Store(TKZConfig& cfg, std::string& hostHome, std::string& error) const;
};

// "Directory Setup": the fifteen working directories in grid order.
struct TPathRow {
  const char* Label;  // fixed column, as the grid shows it
  ShortStr<50> TKZConfig::*Field;
};
extern const std::array<TPathRow, 15> kPathRows;

struct TPathSetupModel {
  std::array<std::string, 15> Paths;

  void Load(const TKZConfig& cfg);
  // -1 when every path fits and was stored; else the row (0-based) whose path
  // does not fit, with the message in error, and nothing stored.
  int Store(TKZConfig& cfg, std::string& error) const;
};
