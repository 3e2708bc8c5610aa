// One joinable POSIX thread per object that can be started, stopped and
// started again. A subclass supplies the body in ExecuteThread.
// Stopping means waiting: Stop joins the thread, it never cancels it.
#ifndef GENERALFCE_THREAD_H
#define GENERALFCE_THREAD_H

#include <pthread.h>

class Thread {
public:
    Thread();
    // Not virtual on purpose: owners delete a thread object through its own
    // type, and the destructor joins without the subclass's BeforeStop.
    // By the time it runs the subclass part is gone, so a thread that has
    // not yet reached its body would run the empty base body instead: a
    // subclass whose objects may be destroyed right after a Start joins in
    // its own destructor (see MyThread).
    ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Joins any earlier run first, then starts the body with arg.
    // Returns 0, or the error number of pthread_create.
    virtual int Start(void* arg);
    // Runs on the owner's thread just before a join.
    virtual void BeforeStop();
    // Joins the running or finished thread; returns at once when there is none.
    virtual void Stop();
    // Runs on the new thread before the body.
    virtual void SetupThread();
    // The body.
    virtual void ExecuteThread(void* arg);

    void* Arguments();
    void Arguments(void* arg);
    pthread_t threadID();

    void Run(void* arg);
    static void* EntryPoint(void* object);

private:
    void join();

    pthread_t _thread;
    void* _arg;
};

#endif
