// Engine start of the programs: network mode with the default page cache, the outcome
// kept for the program to test, and the engine stopped at the end.
#pragma once
#include <cstdint>

// Outcome of the start: IsamOK and IsamError as BTInitIsam left them.
extern bool BtInitOK;
extern int32_t BtInitError;

constexpr uint8_t kBtInitNetMode = 2;
constexpr int32_t kBtInitPageMemory = 0x40007530;

// Starts the engine; returns BtInitOK.
bool BtInitStart();
// Stops the engine when the start succeeded.
void BtInitStop();

// Start for the life of a program's main().
class TBtInit {
 public:
  TBtInit() { BtInitStart(); }
  ~TBtInit() { BtInitStop(); }
  TBtInit(const TBtInit&) = delete;
  TBtInit& operator=(const TBtInit&) = delete;
};
