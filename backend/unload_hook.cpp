#include "unload_hook.h"

#include <Python.h>

#include <cstdlib>

void run_at_unload(void (*teardown)()) {
    // Py_AtExit refuses once its small table is full; exit() still runs the
    // teardown then, only later, among the static destructors.
    if (Py_AtExit(teardown) != 0) std::atexit(teardown);
}
