// Font metrics for the model tests: every font is 8 x 16 with ascent 12, unless a
// table entry for its name (and bold) says otherwise.
#pragma once
#include <map>
#include <string>

#include "gui/bconsolemodel.h"

class FakeMetrics : public TMetricsSource {
 public:
  TFontMetricsInfo Measure(const TFontSpec& f) override {
    ++calls;
    TFontMetricsInfo m;
    m.AveCharWidth = 8 * f.Size / 10;
    m.MaxCharWidth = m.AveCharWidth;
    m.Height = 16 * f.Size / 10;
    m.Ascent = 12 * f.Size / 10;
    m.Descent = m.Height - m.Ascent;
    m.FixedPitch = f.Name != "Proportional";
    if (f.Style & fsBold) {
      m.AveCharWidth += boldExtra;
      m.MaxCharWidth = m.AveCharWidth + boldOverhang;
      m.Overhang = boldOverhang;
    }
    return m;
  }
  int boldExtra = 1;
  int boldOverhang = 0;
  int calls = 0;
};
