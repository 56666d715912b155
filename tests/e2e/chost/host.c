/* A host of Courel written in plain C against the installed header and library, built with
 * pkg-config: it prints every external event as "source TAB event TAB data" and ends on
 * SIGTERM. It has no event loop of its own, so Courel_ProcessEvents waits for the bus. */
#define _POSIX_C_SOURCE 200809L
#include "connection.h"

#include <signal.h>
#include <string.h>

static volatile sig_atomic_t stopping = 0;

static void onTerm(int sig)
{
    (void)sig;
    stopping = 1;
}

int main(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onTerm;
    sigaction(SIGTERM, &action, NULL);

    CourelInstance* instance = attachedInstance();
    if (!instance)
        return 1;
    while (!stopping)
        Courel_ProcessEvents(200);
    Courel_Done(instance);
    Courel_Release(instance);
    return 0;
}
