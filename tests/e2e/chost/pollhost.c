/* A host of Courel in plain C with a loop of its own: one poll() over Courel's descriptor and a
 * pipe its SIGTERM handler writes to. It prints every external event as "source TAB event TAB
 * data" and checks that each reaches it on its own thread; it never calls Courel_ProcessEvents. */
#define _POSIX_C_SOURCE 200809L
#include <courel/courel.h>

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

static int registerProfileAs(void* object, const char* const* args, int count)
{
    (void)object;
    if (count != 1)
        return 450;
    printf("RegisterProfileAs\t%s\n", args[0]);
    fflush(stdout);
    return 0;
}

static int externalEvent(void* object, const char* const* args, int count)
{
    (void)object;
    if (count != 3)
        return 450;
    if (!pthread_equal(pthread_self(), hostThread))
        wrongThread = 1;
    printf("%s\t%s\t%s\n", args[0], args[1], args[2]);
    fflush(stdout);
    return 0;
}

static CourelMember lookup(void* object, const char* name)
{
    (void)object;
    if (strcmp(name, "RegisterProfileAs") == 0)
        return registerProfileAs;
    if (strcmp(name, "ExternalEvent") == 0)
        return externalEvent;
    return NULL;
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
    CourelInstance* instance = Courel_Create();
    if (!instance)
        return 1;
    CourelConnection connection;
    memset(&connection, 0, sizeof connection);
    connection.size = sizeof connection;
    connection.lookup = lookup;
    if (Courel_Init(instance, &connection) != COUREL_OK || Courel_Attach(instance) != COUREL_OK) {
        fprintf(stderr, "host: %s\n", Courel_LastError());
        return 1;
    }
    int again = -1;
    if (Courel_GetEventDescriptor(&again) != COUREL_OK || again != courelFd) {
        fprintf(stderr, "host: the descriptor changed\n");
        return 1;
    }
    fprintf(stderr, "host: attached\n");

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
