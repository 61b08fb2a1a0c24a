// What a program that links common/runtime.cpp (our own allocation
// functions and container hooks in place of the C++ library's, which would
// bring its whole exception support) says when they fail.  Each program
// defines both, in its own way of reporting.
#pragma once

// A program of the multi-call binary whose standard error is not for
// messages (quayd's is the client's connection) sets this at its start:
// the two failures are told to it instead, and the program ends as below.
extern void (*vk_runtime_report)(const char *what);

// An allocation failed: the program ends.
[[noreturn]] void vk_runtime_out_of_memory();
// A container was asked for something it cannot do: a fault in the
// program, not in its input; the program aborts.
[[noreturn]] void vk_runtime_misuse(const char *what);
