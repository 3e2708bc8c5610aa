// The whole liveness protocol: the built pacer supervising the sample
// program, which beats its increment file through the library's writer.
#include "child_process.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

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

// The children of pid, as /proc has them, that are not zombies.
std::vector<pid_t> ChildrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return children;
    while (const dirent* entry = readdir(proc)) {
        const pid_t child = static_cast<pid_t>(atol(entry->d_name));
        const std::optional<ProcStat> stat = child > 0 ? ReadProcStat(child) : std::nullopt;
        if (stat && stat->parent == pid && stat->state != 'Z')
            children.push_back(child);
    }
    closedir(proc);
    return children;
}

// Kills what a test leaves running on purpose, however the test ends.
struct KillAtEnd {
    pid_t pid = -1;
    ~KillAtEnd()
    {
        if (pid > 0)
            kill(pid, SIGKILL);
    }
};

// The sample, started after a child of the shell, and another child that
// started a session of its own: the watchdog's kill takes the first along
// and leaves the second, which the table's author started to outlive it.
TEST(SupervisedSample, TheKillTakesTheProgramsChildrenAlongButNotANewSession)
{
    TempDir dir;
    const std::string inc = dir.file("counter.inc");
    // The child in a session of its own is started once, not at every
    // restart, so that the test knows every one it has to kill; and away
    // from pacer's output, which the test reads to its end.
    const std::string script = dir.write("supervised.sh",
                                         "#!/bin/sh\n"
                                         "if [ ! -e \"$1.setsid\" ]; then\n"
                                         "  setsid sleep 318 </dev/null >/dev/null 2>&1 &\n"
                                         "  echo $! > \"$1.setsid\"\n"
                                         "fi\n"
                                         "sleep 317 &\n"
                                         "exec " + std::string(SAMPLE_BINARY) + " \"$1\" 3\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    const std::string table = dir.write("pacertab", "2;" + script + " " + inc + ";0;" + inc + "\n");
    KillAtEnd own_session;
    ChildProcess pacer(PACER_BINARY, {table});

    // The sample is alive and counting; its two children run sleep.
    const auto ok = pacer.waitForLine(
        [](const std::string& l) { return l.rfind("File OK ", 0) == 0 && PidIn(l) > 0; }, 15s);
    ASSERT_TRUE(ok) << pacer.out();
    const long sample = PidIn(pacer.stdoutLines()[*ok].text);
    const std::optional<ProcStat> sample_stat = ReadProcStat(static_cast<pid_t>(sample));
    ASSERT_TRUE(sample_stat);
    pid_t in_session = -1;
    ASSERT_TRUE(pacer.waitFor([&] {
        own_session.pid = static_cast<pid_t>(atol(ReadWholeFile(inc + ".setsid").c_str()));
        for (pid_t child : ChildrenOf(static_cast<pid_t>(sample))) {
            const std::optional<ProcStat> stat = ReadProcStat(child);
            if (stat && stat->name == "sleep" && stat->session == sample_stat->session)
                in_session = child;
        }
        const std::optional<ProcStat> other = ReadProcStat(own_session.pid);
        return in_session > 0 && own_session.pid > 0 && other && other->name == "sleep" &&
               other->parent == sample && other->session != sample_stat->session;
    })) << "the sample's two sleeping children did not show";

    const auto dead = pacer.waitForLine(
        [&](const std::string& l) { return l.rfind("File DEAD ", 0) == 0 && PidIn(l) == sample; }, 20s, *ok);
    ASSERT_TRUE(dead) << pacer.out();
    EXPECT_TRUE(pacer.waitFor([&] { return !ProcessExists(static_cast<pid_t>(sample)); })) << "the sample lives";
    EXPECT_TRUE(pacer.waitFor([&] { return !ProcessExists(in_session); }))
        << "its child " << in_session << " outlived it";
    EXPECT_TRUE(ProcessExists(own_session.pid)) << "the child in a session of its own was killed";
}

} // namespace
