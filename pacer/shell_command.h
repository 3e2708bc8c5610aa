// Runs a command line through /bin/sh -c exactly as system(3) does: the
// same shell, arguments, environment, signal dispositions and mask for the
// command, and the same SIGINT and SIGQUIT ignoring in the scheduler while
// any command runs. It differs in how the child is made: system spawns it
// on a fresh stack mapped and unmapped for every call, and in a process of
// a hundred runner threads the unmapping's TLB shootdown across every CPU
// they ran on was the largest part of the scheduler's own CPU per start.
// Here the child is a clone that shares the scheduler's memory while the
// calling thread waits for its exec, running on a stack borrowed from that
// thread's frame; its code (shell_child.cpp) is built without sanitizer
// instrumentation and makes only raw system calls, so the one way of
// spawning is the same in every build, the sanitized ones included.
#ifndef PACER_SHELL_COMMAND_H
#define PACER_SHELL_COMMAND_H

#include <span>
#include <string>
#include <vector>

// The wait status of the shell, as system returns it; -1 when no shell
// could be started (errno tells why). environment: the command's, null
// for the process's own.
int RunShellCommand(const std::string& line, char* const* environment = nullptr);

// The process's environment less the variables named, null-terminated, for
// RunShellCommand: what the service manager says to the scheduler is not
// for its commands. The strings are the process's own, so the environment
// must stay as it is while the result is in use.
std::vector<char*> EnvironmentWithout(std::span<const char* const> names);

#endif
