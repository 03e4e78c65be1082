// Small helpers of the common tests: temporary directories and TZ switching.
#pragma once
#include "tests/support/kztest.h"
