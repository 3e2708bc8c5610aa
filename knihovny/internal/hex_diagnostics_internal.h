// The system log calls behind systemLog, replaceable so that tests can see
// exactly what reaches syslog(3) without writing to the machine's log.
#ifndef GENERALFCE_HEX_DIAGNOSTICS_INTERNAL_H
#define GENERALFCE_HEX_DIAGNOSTICS_INTERNAL_H

struct SyslogCalls {
    void (*openLog)(const char* ident, int option, int facility);
    void (*writeLog)(int priority, const char* format, ...);
    void (*closeLog)();
};

// openlog, syslog and closelog of the C library.
SyslogCalls systemSyslogCalls();

void systemLogVia(const SyslogCalls& calls, const char* ident, const char* message);
void systemLogAndPrintVia(const SyslogCalls& calls, const char* ident, const char* message);

#endif
