/*
 * POSIX entry: prepares the process, then runs the driver on the arguments.
 */
#include "frontend/driver.h"
#include "platform/platform.h"

int main(int argc, char* argv[]) {
  platform::PrepareProcess();
  return RunQuarn(platform::ProgramArguments(argc, argv));
}
