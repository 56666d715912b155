/* A host of Courel in plain C with a loop of its own: one poll() over Courel's descriptor and a
 * pipe its SIGTERM handler writes to. It prints every external event as "source TAB event TAB
 * data" and checks that each reaches it on its own thread; it never calls Courel_ProcessEvents. */
#define _POSIX_C_SOURCE 200809L
#include "connection.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int stopPipe[2] = {-1, -1};
static pthread_t hostThread;
static int wrongThread = 0;

static void onTerm(int sig)
{
    (void)sig;
    const char byte = 1;
    ssize_t written = write(stopPipe[1], &byte, 1);
    (void)written;
}

static void checkThread(void)
{
    if (!pthread_equal(pthread_self(), hostThread))
        wrongThread = 1;
}

int main(void)
{
    hostThread = pthread_self();
    if (pipe(stopPipe) != 0)
        return 1;
    fcntl(stopPipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onTerm;
    sigaction(SIGTERM, &action, NULL);

    /* Before any instance: the descriptor is the thread's, not an instance's. */
    int courelFd = -1;
    if (Courel_GetEventDescriptor(&courelFd) != COUREL_OK || courelFd < 0) {
        fprintf(stderr, "host: no descriptor: %s\n", Courel_LastError());
        return 1;
    }
    onEvent = checkThread;
    CourelInstance* instance = attachedInstance();
    if (!instance)
        return 1;
    int again = -1;
    if (Courel_GetEventDescriptor(&again) != COUREL_OK || again != courelFd) {
        fprintf(stderr, "host: the descriptor changed\n");
        return 1;
    }

    struct pollfd fds[2] = {{courelFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            perror("host: poll");
            return 1;
        }
        if (fds[1].revents)
            break;
        if (fds[0].revents & (POLLERR | POLLNVAL)) {
            fprintf(stderr, "host: the descriptor failed\n");
            return 1;
        }
        if ((fds[0].revents & POLLIN) && Courel_Dispatch() != COUREL_OK) {
            fprintf(stderr, "host: dispatch: %s\n", Courel_LastError());
            return 1;
        }
    }
    Courel_Done(instance);
    Courel_Release(instance);
    if (wrongThread) {
        fprintf(stderr, "host: an event came on another thread\n");
        return 1;
    }
    return 0;
}
