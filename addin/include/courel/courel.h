/*
 * Courel: hands NELK's status events to a host application as external events.
 *
 * A host loads libcourel.so, creates an instance, gives it its connection object with
 * Courel_Init and calls Courel_Attach: from then on every status event of a running NELK
 * arrives at the host as a call of its member "ExternalEvent" with three texts,
 *     source "type.number" (for example "0.0", "11.-1"), event = English text, data = Russian text.
 *
 * This header is the library's whole interface. It is plain C and stable: functions are only
 * ever added, structures only grow at their end (each carries its own size), and the values
 * below never change their meaning.
 *
 * Conventions
 * - Texts are UTF-8, NUL-terminated. A NULL text argument counts as "". Texts the library
 *   hands out stay valid only during the call that hands them out, unless said otherwise.
 * - Booleans are 16-bit: COUREL_TRUE (-1) and COUREL_FALSE (0); any non-zero value given to
 *   the library counts as true.
 * - Functions returning int return COUREL_OK (0) on success, else a failure code: one of the
 *   COUREL_E_ codes, or the host's own non-zero code passed back unchanged when one of the
 *   host's members failed. Courel_LastError tells what went wrong.
 * - Module state is kept per host thread (thread-local), the way the host platform keeps an
 *   add-in's module: the connection object held since Init, the Enabled switch, the count of
 *   live instances and the last error belong to the thread that calls. A host calls an
 *   instance from the thread that created it.
 * - Nothing here throws; the host's callbacks must not throw either.
 *
 * Events and the bus
 * Once initialised, an instance is exported on the D-Bus session bus as a messenger: an object
 * /org/nelk/Courel/<n> with the interface org.nelk.Courel, methods RaisePassEvent(n n s s),
 * RaisePassEvent(n n s s s) (the fifth the event's session name) and SendMessageTo1C(s s s). A failure of the host's member is answered with the error
 * org.nelk.Courel.Error.E<code> (EN<code> for a negative code). Courel_Attach hands NELK the
 * instance's (unique bus name, path) through org.nelk.RodiZudedi.SetExtCourelWithSession (so
 * that each event comes with its session name), or SetExtCourel from a NELK without it, on
 * /RodiZudedi of the service named by the environment variable NELK_DBUS_SERVICE, else
 * org.nelk.NELK.
 * Calls from the bus reach the instance on its thread while that thread runs a Qt event loop:
 * a Qt host's own loop does it. When the host has no QCoreApplication the library makes one on
 * the thread of the first instance, and a thread without a Qt loop gets the library's own; such
 * a host either
 * - waits on the descriptor of Courel_GetEventDescriptor with its own poll, select, epoll or
 *   main loop (GLib, libuv...) and calls Courel_Dispatch whenever it is readable, or
 * - calls Courel_ProcessEvents(ms) in its loop, which waits and dispatches in one.
 * Either way the host's members (ExternalEvent, the PassEvent handlers) run on the host's own
 * thread, inside Courel_Dispatch or Courel_ProcessEvents, never on a thread of the library's.
 * From them the host may call any function of this header on that thread, except that it must
 * not release the instance whose event it is handling; it does that after the call returns.
 */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(COUREL_BUILDING)
#define COUREL_API __attribute__((visibility("default")))
#else
#define COUREL_API
#endif

#define COUREL_ABI_VERSION 1

#define COUREL_TRUE ((short)-1)
#define COUREL_FALSE ((short)0)

/* Result codes of the library (the numbers of the matching run-time errors). */
#define COUREL_OK 0
#define COUREL_S_FALSE 1           /* DllCanUnloadNow: instances remain */
#define COUREL_E_ARGUMENT 5        /* a NULL instance, connection or table */
#define COUREL_E_SUBSCRIPT 9       /* GetInfo was given no element 0 */
#define COUREL_E_FILE 75           /* the registration could not be written or removed */
#define COUREL_E_NOTINITIALISED 91 /* Attach before Init */
#define COUREL_E_DENIED 70         /* a bus call from another program than the NELK attached to */
#define COUREL_E_NOCLASS 429       /* DllGetClassObject: no such class */
#define COUREL_E_NOMEMBER 438      /* the connection object has no member of that name */
#define COUREL_E_BUS 462           /* the session bus or NELK could not be reached */

/* String resources. */
#define COUREL_IDS_NAME 100 /* "Courel1C" */

/* A member of the host's connection object: called with its arguments as texts. Returns 0
 * on success, else a non-zero code that the library passes back to its own caller. */
typedef int (*CourelMember)(void* object, const char* const* args, int count);

/* The host's connection object, given to Courel_Init. The library copies the structure and
 * keeps the object until Courel_Done, or until another Init replaces it; then it calls
 * release (when not NULL) once for each object it was given. Members are found by name with
 * lookup, which returns NULL for a name the object does not offer; the library asks for
 * "RegisterProfileAs" (one text, the profile name) and "ExternalEvent" (source, event, data). */
typedef struct CourelConnection {
    unsigned int size; /* sizeof(CourelConnection) */
    void* object;
    CourelMember (*lookup)(void* object, const char* name);
    void (*release)(void* object);
} CourelConnection;

/* Raised by RaisePassEvent when enabled, before anything is posted to the host. */
typedef void (*CourelPassEvent)(void* context, short eventType, short eventNumber, const char* descrEn,
                                const char* descrRu);
/* The same with the name of the call the event belongs to: NELK's session name (the name of
 * the call's session folders, "yyyy.mm.dd hhmmss"), "" for an event outside a call. */
typedef void (*CourelPassEventEx)(void* context, short eventType, short eventNumber, const char* descrEn,
                                  const char* descrRu, const char* session);

typedef struct CourelInstance CourelInstance;

/* A new instance, or NULL when it cannot be made. Creating an instance switches the
 * module's Enabled on. */
COUREL_API CourelInstance* Courel_Create(void);
/* Releases an instance made by Courel_Create (NULL does nothing); its bus object goes away. */
COUREL_API void Courel_Release(CourelInstance* instance);

/* The module's switch. Setting it on an instance marks that instance as having set it: Init
 * on such an instance leaves the switch alone. Get returns COUREL_TRUE or COUREL_FALSE. */
COUREL_API short Courel_GetEnabled(const CourelInstance* instance);
COUREL_API int Courel_SetEnabled(CourelInstance* instance, short enabled);

/* IInitDone.Init: keeps the connection, calls its RegisterProfileAs("Courel1C AddIn") and,
 * unless this instance set Enabled, switches Enabled on; then exports the instance on the
 * session bus (a bus that cannot be reached makes only Attach fail). A failure of
 * RegisterProfileAs is returned at once: the connection is kept, the rest is not done. */
COUREL_API int Courel_Init(CourelInstance* instance, const CourelConnection* connection);
/* IInitDone.Done: releases the connection; calls after it post nothing to the host. */
COUREL_API int Courel_Done(CourelInstance* instance);
/* IInitDone.GetInfo: stores "1000" (a text that lives as long as the library) into
 * items[0]; every other element is left as it is. count 0 fails with COUREL_E_SUBSCRIPT. */
COUREL_API int Courel_GetInfo(CourelInstance* instance, const char** items, size_t count);

/* Only when Enabled and a connection is held: calls its ExternalEvent(who, what, data).
 * Otherwise nothing happens and the result is COUREL_OK. */
COUREL_API int Courel_SendMessageTo1C(CourelInstance* instance, const char* who, const char* what, const char* data);
/* A status event. Only when Enabled: raises PassEvent, then, when messageTo1C is true (the
 * default the bus uses is COUREL_TRUE), SendMessageTo1C("type.number", descrEn, descrRu). */
COUREL_API int Courel_RaisePassEvent(CourelInstance* instance, short eventType, short eventNumber, const char* descrEn,
                                     const char* descrRu, short messageTo1C);
/* The instance's PassEvent handler (NULL: none). */
COUREL_API int Courel_SetPassEvent(CourelInstance* instance, CourelPassEvent handler, void* context);
/* A PassEvent handler that is also given the event's session name; when set, it is called in
 * place of the one of Courel_SetPassEvent (NULL: none). */
COUREL_API int Courel_SetPassEventEx(CourelInstance* instance, CourelPassEventEx handler, void* context);
/* While an event from NELK is being handed to the host (inside the PassEvent handler and the
 * host's ExternalEvent): the name of the call it belongs to, "" outside a call; "" at any other
 * time. NELK gives it to instances attached with Courel_Attach; the texts never carry it. */
COUREL_API const char* Courel_EventSession(const CourelInstance* instance);

/* Makes this instance NELK's messenger: SetExtCourel(own unique bus name, own path). Needs
 * Init first (COUREL_E_NOTINITIALISED); fails with COUREL_E_BUS when the bus or NELK does not
 * answer or refuses. */
COUREL_API int Courel_Attach(CourelInstance* instance);
/* For a host without a Qt event loop: handles what is pending on this thread, waiting up to
 * waitMs milliseconds for something to arrive first (0: no wait). */
COUREL_API int Courel_ProcessEvents(int waitMs);

/* For a host with a loop of its own: a descriptor that is readable (POLLIN) while something
 * waits for this thread: a call from the bus, NELK's name coming or going, a timer of the
 * library. The host waits on it as it likes and then calls Courel_Dispatch on this thread.
 * The descriptor belongs to the library: the host never reads, writes or closes it. It is the
 * same for the whole life of the thread, across instances, Init, Done and Release, so it may
 * be fetched before the first instance. Fails with COUREL_E_ARGUMENT (and -1 in *descriptor)
 * when descriptor is NULL, or when this thread's events are already run by a Qt event loop
 * of the host's: that loop delivers them by itself. */
COUREL_API int Courel_GetEventDescriptor(int* descriptor);
/* Runs, on the calling thread and without waiting, what the descriptor announced: the host's
 * members are called from inside it. When it returns, the descriptor is readable again only if
 * more has come meanwhile. Calling it when nothing waits is harmless. */
COUREL_API int Courel_Dispatch(void);

/* What the last failing call on this thread went wrong with ("" when none). Valid until the
 * next call into the library on this thread. */
COUREL_API const char* Courel_LastError(void);
/* A string resource (COUREL_IDS_NAME), or NULL for an unknown one; lives as long as the library. */
COUREL_API const char* Courel_LoadString(unsigned int id);

/* The class factory: creates instances and carries every member above, so a host needs to
 * look up one symbol only. */
typedef struct CourelFactory {
    unsigned int size;       /* sizeof(CourelFactory) of the library */
    unsigned int abiVersion; /* COUREL_ABI_VERSION of the library */
    CourelInstance* (*Create)(void);
    void (*Release)(CourelInstance*);
    short (*GetEnabled)(const CourelInstance*);
    int (*SetEnabled)(CourelInstance*, short);
    int (*Init)(CourelInstance*, const CourelConnection*);
    int (*Done)(CourelInstance*);
    int (*GetInfo)(CourelInstance*, const char**, size_t);
    int (*SendMessageTo1C)(CourelInstance*, const char*, const char*, const char*);
    int (*RaisePassEvent)(CourelInstance*, short, short, const char*, const char*, short);
    int (*SetPassEvent)(CourelInstance*, CourelPassEvent, void*);
    int (*Attach)(CourelInstance*);
    int (*ProcessEvents)(int);
    const char* (*LastError)(void);
    const char* (*LoadString)(unsigned int);
    /* Added later: present when size covers them. */
    int (*SetPassEventEx)(CourelInstance*, CourelPassEventEx, void*);
    const char* (*EventSession)(const CourelInstance*);
    int (*GetEventDescriptor)(int*);
    int (*Dispatch)(void);
} CourelFactory;

/* Self-registration and the class factory, with their Linux meaning.
 * DllRegisterServer writes the component's registration, $XDG_CONFIG_HOME/addins/AddIn.Courel.ini
 * (~/.config when XDG_CONFIG_HOME is not set): program identifier AddIn.Courel, class Courel,
 * type library AddIn and the library's own path. DllUnregisterServer removes it (none there is
 * no failure). DllGetClassObject hands out the factory for "AddIn.Courel" or "Courel"
 * (COUREL_E_NOCLASS otherwise). DllCanUnloadNow returns COUREL_OK when no instance of this
 * thread is alive, COUREL_S_FALSE while some are. The library stays loaded once loaded. */
COUREL_API int DllRegisterServer(void);
COUREL_API int DllUnregisterServer(void);
COUREL_API int DllGetClassObject(const char* classId, const CourelFactory** factory);
COUREL_API int DllCanUnloadNow(void);

#ifdef __cplusplus
}
#endif
