// Where the module's "unload" happens: an interpreter never unloads an
// extension module, so the end of the interpreter stands in for it.
#pragma once

// Runs teardown once when the interpreter finalises, after all Python code and
// before the process's static objects are destroyed. teardown must not touch
// the interpreter.
void run_at_unload(void (*teardown)());
