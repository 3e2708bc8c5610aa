#include "signals.h"

#include <cstring>

namespace {

volatile sig_atomic_t sigint_received = 0;

bool installed = false;
sigset_t oldMask;
sigset_t waitMask;
struct sigaction oldAction;

void onSigint(int)
{
    sigint_received = 1;
}

}  // namespace

void sigintInstall()
{
    sigset_t sigint;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    // Blocked before the handler goes in: a SIGINT in between waits for the
    // handler instead of taking the default action. Neither call has an
    // error to report here: both fail only for an invalid signal number or
    // mask operation.
    pthread_sigmask(SIG_BLOCK, &sigint, &oldMask);
    waitMask = oldMask;
    sigdelset(&waitMask, SIGINT);

    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = onSigint;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &oldAction);
    installed = true;
}

const sigset_t* sigintWaitMask()
{
    return &waitMask;
}

bool sigintReceived()
{
    return sigint_received != 0;
}

bool sigintCheck()
{
    // A signal pending when its block is lifted is delivered before the
    // call returns, so the flag is up to date once the block is back.
    sigset_t blocked;
    pthread_sigmask(SIG_SETMASK, &waitMask, &blocked);
    pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
    return sigintReceived();
}

void sigintRestore()
{
    if (!installed)
        return;
    sigaction(SIGINT, &oldAction, nullptr);
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigint_received = 0;
    installed = false;
}
