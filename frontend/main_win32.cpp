// The Windows entry: the arguments come in UTF-16 (wmain), so that file
// names in any script reach the system as they were typed.
#include "frontend/driver.h"
#include "platform/platform.h"

int wmain(int argc, wchar_t* argv[]) {
  platform::PrepareProcess();
  return RunQuarn(platform::ProgramArguments(argc, argv));
}
