#include "frontend/driver.h"
#include "platform/platform.h"

// On Windows the arguments come in UTF-16 (wmain), so that file names in
// any script reach the system as they were typed.
#ifdef _WIN32
int wmain(int argc, wchar_t* argv[]) {
  platform::PrepareProcess();
  return RunQuarn(platform::ProgramArguments(argc, argv));
}
#else
int main(int argc, char* argv[]) {
  platform::PrepareProcess();
  return RunQuarn(platform::ProgramArguments(argc, argv));
}
#endif
