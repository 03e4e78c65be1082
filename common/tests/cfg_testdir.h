// A fresh temporary directory per test, removed afterwards.
#pragma once
#include <string>

#include "tests/support/kztest.h"

class TestDir : public kztest::TempDir {
 public:
  TestDir() : kztest::TempDir("kzcfg") {}
  const std::string& Root() const { return path(); }
  // Path of a name inside the directory.
  std::string Path(const std::string& name) const { return *this / name; }
};
