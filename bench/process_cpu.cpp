#include "process_cpu.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

bool readProcessCpu(pid_t pid, ProcessCpu& cpu)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    std::ifstream file(path);
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold blanks and ')'; the fields after the
    // last ')' start with the state, field 3.
    const std::string::size_type close = content.rfind(')');
    if (!file || close == std::string::npos) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    std::istringstream fields(content.substr(close + 1));
    std::string skipped;
    for (int field = 3; field <= 13; field++)
        fields >> skipped;
    unsigned long long utime = 0, stime = 0;
    long long cutime = 0, cstime = 0;
    if (!(fields >> utime >> stime >> cutime >> cstime)) {
        std::fprintf(stderr, "%s: no CPU times in '%s'\n", path.c_str(), content.c_str());
        return false;
    }
    const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
    cpu.ownSeconds = static_cast<double>(utime + stime) / ticksPerSecond;
    cpu.childrenSeconds = static_cast<double>(cutime + cstime) / ticksPerSecond;
    return true;
}

std::string loadAverages()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(file >> one >> five >> fifteen))
        return "unknown";
    return one + " " + five + " " + fifteen;
}
