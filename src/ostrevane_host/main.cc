// The ostrevane-host executable.
#include <cstdio>
#include <string>

#include "ostrevane_host/version.h"

int main() {
  std::printf("ostrevane-host %s\n", std::string(ostrevane_host::version()).c_str());
  return 0;
}
