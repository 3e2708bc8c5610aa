// The stop signals: SIGINT and SIGTERM blocked from the moment their
// descriptor is opened, taken from it without waiting, and the mask put
// back as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>

#include <csignal>
#include <cstring>

#include "exit_status.h"
#include "signals.h"

namespace {

bool blocked(int signo)
{
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, signo) == 1;
}

bool readable(const StopSignals& stop)
{
    pollfd entry = {stop.fd.get(), POLLIN, 0};
    return poll(&entry, 1, 0) == 1;
}

// Each test starts from SIGINT and SIGTERM unblocked at their default
// action, whatever the test runner was started with, and gets the
// runner's back. A signal the code under test failed to hold back ends
// the test runner.
class Stop : public testing::Test {
protected:
    void SetUp() override
    {
        // SIGUSR1 stands for whatever the bridge's parent left blocked.
        pthread_sigmask(SIG_SETMASK, nullptr, &savedMask);
        sigset_t mask = savedMask;
        sigaddset(&mask, SIGUSR1);
        sigdelset(&mask, SIGINT);
        sigdelset(&mask, SIGTERM);
        pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        struct sigaction defaults;
        std::memset(&defaults, 0, sizeof(defaults));
        defaults.sa_handler = SIG_DFL;
        sigemptyset(&defaults.sa_mask);
        sigaction(SIGINT, &defaults, &savedInt);
        sigaction(SIGTERM, &defaults, &savedTerm);
    }
    void TearDown() override
    {
        stopSignalsRestore(stop);
        sigaction(SIGINT, &savedInt, nullptr);
        sigaction(SIGTERM, &savedTerm, nullptr);
        pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
    }

    StopSignals stop;
    sigset_t savedMask;
    struct sigaction savedInt;
    struct sigaction savedTerm;
};

TEST_F(Stop, BothAreBlockedOnceOpenOnADescriptorClosedOnExec)
{
    ASSERT_TRUE(stopSignalsOpen(stop));

    EXPECT_TRUE(blocked(SIGINT));
    EXPECT_TRUE(blocked(SIGTERM));
    EXPECT_TRUE(blocked(SIGUSR1)) << "the inherited mask is kept";
    ASSERT_TRUE(stop.fd.valid());
    EXPECT_EQ(fcntl(stop.fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(fcntl(stop.fd.get(), F_GETFL) & O_NONBLOCK, O_NONBLOCK) << "a check would wait";
    EXPECT_FALSE(readable(stop));
    EXPECT_FALSE(stopSignalsCheck(stop));
    EXPECT_EQ(stop.signal, 0);
}

// One that comes during start-up waits on the descriptor, which a wait
// sees, for the next check, which takes it; it ends nothing by itself.
TEST_F(Stop, OneThatComesIsTakenByTheNextCheckWithItsStatus)
{
    const struct {
        int signo;
        int status;
    } cases[] = {{SIGINT, kExitInterrupted}, {SIGTERM, kExitOk}};
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.signo));
        ASSERT_TRUE(stopSignalsOpen(stop));
        ASSERT_EQ(raise(c.signo), 0);

        EXPECT_TRUE(readable(stop));
        EXPECT_EQ(stop.signal, 0) << "taken before a check";
        EXPECT_TRUE(stopSignalsCheck(stop));
        EXPECT_EQ(stop.signal, c.signo);
        EXPECT_EQ(stopSignalsStatus(stop), c.status);
        EXPECT_FALSE(readable(stop)) << "left waiting after the check";
        EXPECT_TRUE(stopSignalsCheck(stop)) << "forgotten once taken";
        stopSignalsRestore(stop);
    }
}

// A Ctrl-C after systemctl stop neither turns the stop into an interrupt
// nor stays to wake every later wait.
TEST_F(Stop, TheFirstDecidesAndLaterOnesAreTakenOff)
{
    ASSERT_TRUE(stopSignalsOpen(stop));
    ASSERT_EQ(raise(SIGTERM), 0);
    ASSERT_TRUE(stopSignalsCheck(stop));
    ASSERT_EQ(raise(SIGINT), 0);

    EXPECT_TRUE(stopSignalsCheck(stop));
    EXPECT_EQ(stop.signal, SIGTERM);
    EXPECT_EQ(stopSignalsStatus(stop), kExitOk);
    EXPECT_FALSE(readable(stop));
}

// Unblocked while still waiting, the signal would take its default action
// and end the test runner.
TEST_F(Stop, RestoreDropsWhatCameUnreadAndGivesBackTheMask)
{
    ASSERT_TRUE(stopSignalsOpen(stop));
    ASSERT_EQ(raise(SIGINT), 0);
    ASSERT_EQ(raise(SIGTERM), 0);

    stopSignalsRestore(stop);

    EXPECT_FALSE(blocked(SIGINT));
    EXPECT_FALSE(blocked(SIGTERM));
    EXPECT_TRUE(blocked(SIGUSR1));
    EXPECT_FALSE(stop.fd.valid());
    EXPECT_EQ(stop.signal, 0);
    EXPECT_FALSE(stopSignalsCheck(stop));
}

}  // namespace
