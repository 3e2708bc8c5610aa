// The SIGINT set-up: blocked from the moment it is installed, let in only
// by the wait mask and the start-up check, and put back as it was.
#include <gtest/gtest.h>

#include <pthread.h>

#include <csignal>
#include <cstring>

#include "signals.h"

namespace {

bool blocked(int signo)
{
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, signo) == 1;
}

void (*disposition())(int)
{
    struct sigaction action;
    sigaction(SIGINT, nullptr, &action);
    return action.sa_handler;
}

// Each test starts from SIGINT unblocked at its default action, whatever
// the test runner was started with, and gets the runner's back.
class Sigint : public testing::Test {
protected:
    void SetUp() override
    {
        // SIGUSR1 stands for whatever the bridge's parent left blocked.
        pthread_sigmask(SIG_SETMASK, nullptr, &savedMask);
        sigset_t mask = savedMask;
        sigaddset(&mask, SIGUSR1);
        sigdelset(&mask, SIGINT);
        pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        struct sigaction defaults;
        std::memset(&defaults, 0, sizeof(defaults));
        defaults.sa_handler = SIG_DFL;
        sigemptyset(&defaults.sa_mask);
        sigaction(SIGINT, &defaults, &savedAction);
    }
    void TearDown() override
    {
        sigintRestore();
        sigaction(SIGINT, &savedAction, nullptr);
        pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
    }

    sigset_t savedMask;
    struct sigaction savedAction;
};

TEST_F(Sigint, IsBlockedOnceInstalledAndLetInOnlyByTheWaitMask)
{
    sigintInstall();

    EXPECT_TRUE(blocked(SIGINT));
    EXPECT_NE(disposition(), SIG_DFL);
    EXPECT_EQ(sigismember(sigintWaitMask(), SIGINT), 0);
    EXPECT_EQ(sigismember(sigintWaitMask(), SIGUSR1), 1) << "the inherited mask is kept";
    EXPECT_FALSE(sigintCheck());
}

// A SIGINT during start-up waits, blocked, for the next check, which lets
// it reach the handler and then reports it; it does not end the process.
TEST_F(Sigint, OneArrivedDuringStartUpIsReportedByTheNextCheck)
{
    sigintInstall();
    ASSERT_EQ(raise(SIGINT), 0);

    EXPECT_FALSE(sigintReceived()) << "delivered while blocked";
    EXPECT_TRUE(sigintCheck());
    EXPECT_TRUE(sigintReceived());
    EXPECT_TRUE(blocked(SIGINT)) << "the check puts the block back";
    EXPECT_TRUE(sigintCheck()) << "the flag stays set";
}

TEST_F(Sigint, RestoreGivesBackTheDispositionAndTheMaskAndForgetsTheFlag)
{
    sigintInstall();
    ASSERT_EQ(raise(SIGINT), 0);
    ASSERT_TRUE(sigintCheck());

    sigintRestore();

    EXPECT_FALSE(blocked(SIGINT));
    EXPECT_TRUE(blocked(SIGUSR1));
    EXPECT_EQ(disposition(), SIG_DFL);
    EXPECT_FALSE(sigintReceived());
}

}  // namespace
