// The ostrevane-host executable.
#include "ostrevane_host/host.h"

int main(int argc, char** argv) { return ostrevane_host::host::host_main(argc, argv); }
