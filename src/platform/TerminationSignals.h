// SIGTERM, SIGINT and SIGHUP (a logout, `kill`, a closed terminal) end the program as 退出 does,
// so that what it changed on the desktop is put back first.
#pragma once

#include <functional>

// Calls quit on the GUI thread when one of the signals arrives. Once per program.
void QuitOnTerminationSignals(std::function<void()> quit);
