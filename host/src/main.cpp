// Tovak助手 Host: the native window process. It reads no command-line arguments.
#include "app/startup.h"

int main() {
#ifdef TOVAK_AUTOMATION
    return tovak::app::run_host({.automation = true});
#else
    return tovak::app::run_host({});
#endif
}
