// Checks the message of a FatalError (a TFatalError thrown), so one test
// process can check many error messages. Link the test against
// quarn_cmdline (or a library that depends on it).
#pragma once

#include <string>

#include "cmdline/fatal_error.h"

// Runs `statement` and checks the FatalError message it raised; fails the
// test when it raised none.
#define EXPECT_FATAL(statement, expected)                            \
  do {                                                               \
    try {                                                            \
      statement;                                                     \
      ADD_FAILURE() << "no fatal error from: " #statement;           \
    } catch (const TFatalError& raised_) {                           \
      EXPECT_EQ(raised_.Message(), expected) << "from: " #statement; \
    }                                                                \
  } while (0)
