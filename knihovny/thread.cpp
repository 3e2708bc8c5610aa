#include "thread.h"

#include <cerrno>
#include <cstdio>

Thread::Thread() : _thread(0), _arg(nullptr) {}

Thread::~Thread()
{
    join();
}

int Thread::Start(void* arg)
{
    Stop();
    Arguments(arg);
    const int rc = pthread_create(&_thread, nullptr, Thread::EntryPoint, this);
    if (rc != 0) {
        _thread = 0;
        errno = rc;
        perror("Thread::start failed creating thread!\n");
    }
    return rc;
}

void Thread::BeforeStop() {}

void Thread::Stop()
{
    if (_thread == 0)
        return;
    BeforeStop();
    join();
}

void Thread::SetupThread() {}

void Thread::ExecuteThread(void*) {}

void* Thread::Arguments()
{
    return _arg;
}

void Thread::Arguments(void* arg)
{
    _arg = arg;
}

pthread_t Thread::threadID()
{
    return _thread;
}

void Thread::Run(void* arg)
{
    SetupThread();
    ExecuteThread(arg);
}

void* Thread::EntryPoint(void* object)
{
    Thread* self = static_cast<Thread*>(object);
    self->Run(self->Arguments());
    return self;
}

void Thread::join()
{
    if (_thread == 0)
        return;
    const int rc = pthread_join(_thread, nullptr);
    if (rc != 0) {
        errno = rc;
        perror("Pthread_join error ... \n");
    }
    _thread = 0;
}
