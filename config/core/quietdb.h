// quietdb: a database as the configuration program's windows use it. The
// console lines of the database (its own ISAM messages) are kept for the
// window to show what it needs of them, instead of going to standard output,
// and the per-record hook of its bulk operations can be given work (the
// window's event pass of a long walk).
#pragma once
#include <functional>
#include <string>

template <typename Db>
class TQuiet : public Db {
 public:
  using Db::Db;
  ~TQuiet() override = default;
  void WriteConsole(const std::string& text) override { LastLine = text; }
  void RecordIdle() override {
    if (Idle) Idle();
  }
  std::string LastLine;
  std::function<void()> Idle;
};
