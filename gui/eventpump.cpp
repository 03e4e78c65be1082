/*
 * Runs pending Qt events in place, stamping the time first so that nested Idle calls hold off.
 */
#include "gui/eventpump.h"

#include <QCoreApplication>

void TEventPump::Idle() {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < interval_) return;
  last_ = now;
  QCoreApplication::processEvents();
}

void TEventPump::Pump() {
  last_ = std::chrono::steady_clock::now();
  QCoreApplication::processEvents();
}
