// The whole liveness protocol: the built pacer supervising the sample
// program, which beats its increment file through the library's writer.
#include "child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;

long PidIn(const std::string& line)
{
    const auto at = line.find("PID:");
    return at == std::string::npos ? -1 : std::stol(line.substr(at + 4));
}

TEST(SupervisedSample, IsAliveWhileItCountsAndKilledAndRestartedWhenItStalls)
{
    TempDir dir;
    const std::string inc = dir.file("sample/counter.inc");
    // Six beats half a second apart, then the sample hangs.
    const std::string table =
        dir.write("pacertab", "2;" + std::string(SAMPLE_BINARY) + " " + inc + " 6;0;" + inc + "\n");
    ChildProcess pacer(PACER_BINARY, {table});

    const auto ok = pacer.waitForLine(
        [](const std::string& l) { return l.rfind("File OK ", 0) == 0 && l.find("Old:-1") == std::string::npos; },
        15s);
    ASSERT_TRUE(ok) << "no check found the counter moving";
    const auto dead = pacer.waitForLineContaining("File DEAD ", 20s, *ok);
    ASSERT_TRUE(dead);
    const long killed = PidIn(pacer.stdoutLines()[*dead].text);
    ASSERT_GT(killed, 0);

    const auto restart = pacer.waitForLineContaining("Thread_1 ", 15s, *dead);
    ASSERT_TRUE(restart) << "not started again after the kill";
    EXPECT_FALSE(ProcessExists(static_cast<pid_t>(killed)));
    EXPECT_TRUE(pacer.waitForLine(
        [&](const std::string& l) { return l.rfind("File OK ", 0) == 0 && PidIn(l) != killed && PidIn(l) > 0; }, 15s,
        *restart));
}

} // namespace
