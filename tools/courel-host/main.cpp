// courel-host: a stand-in host for the Courel add-in. It loads libcourel.so the way any host
// would (dlopen, then the class factory), offers a connection object whose two members print
// what they are given, and attaches the instance to NELK, so every status event of NELK
// becomes one line on stdout:
//     RegisterProfileAs<TAB>profile name      (once, from Init)
//     source<TAB>event<TAB>data               (every ExternalEvent)
// and with --sessions a fourth field, the session name of the call the event belongs to.
// UTF-8, flushed at once; a backslash, tab, CR or LF inside a field is written as \\ \t \r \n.
// It links nothing of Qt or NELK: the library brings its own. It waits in a poll() of its own
// on the library's event descriptor and a signalfd, the way a host with its own loop does.

#include <courel/courel.h>

#include <dlfcn.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

const int kWrongArguments = 450;  // the run-time error of a call with the wrong number of arguments

void usage(FILE* to)
{
    std::fputs("usage: courel-host [--library PATH] [--sessions] [--send WHO WHAT DATA] | --help | --version\n"
               "  Loads libcourel.so (by default the one built or installed beside this program),\n"
               "  creates an instance, calls Init and Attach, and prints every external event as\n"
               "  source TAB event TAB data until SIGTERM or Ctrl+C.\n"
               "  --sessions adds TAB and the session name of the call the event belongs to.\n"
               "  --send posts one SendMessageTo1C(WHO, WHAT, DATA) instead, and exits.\n",
               to);
}

std::string escaped(const char* text)
{
    std::string out;
    for (const char* c = text ? text : ""; *c; ++c) {
        switch (*c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += *c;
        }
    }
    return out;
}

bool printLine(const std::vector<const char*>& fields)
{
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            line += '\t';
        line += escaped(fields[i]);
    }
    line += '\n';
    return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
}

int registerProfileAs(void*, const char* const* args, int count)
{
    if (count != 1)
        return kWrongArguments;
    return printLine({"RegisterProfileAs", args[0]}) ? 0 : EIO;
}

// The connection object: what the session field is read from.
struct Host {
    const CourelFactory* api = nullptr;
    CourelInstance* instance = nullptr;
    bool sessions = false;
};

int externalEvent(void* object, const char* const* args, int count)
{
    if (count != 3)
        return kWrongArguments;
    const Host* host = static_cast<const Host*>(object);
    if (host && host->sessions && host->instance)
        return printLine({args[0], args[1], args[2], host->api->EventSession(host->instance)}) ? 0 : EIO;
    return printLine({args[0], args[1], args[2]}) ? 0 : EIO;
}

CourelMember lookup(void*, const char* name)
{
    if (std::strcmp(name, "RegisterProfileAs") == 0)
        return registerProfileAs;
    if (std::strcmp(name, "ExternalEvent") == 0)
        return externalEvent;
    return nullptr;
}

bool exists(const std::string& path)
{
    return ::access(path.c_str(), R_OK) == 0;
}

// The library built beside this program, else the one installed beside it, else whatever the
// loader's search path holds.
std::string defaultLibrary()
{
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<size_t>(n));
        dir.erase(dir.rfind('/'));
        for (const char* relative : {COUREL_HOST_BUILD_LIBDIR, COUREL_HOST_INSTALL_LIBDIR, "."}) {
            for (const char* name : {"/libcourel.so.1", "/libcourel.so"}) {
                const std::string candidate = dir + '/' + relative + name;
                if (exists(candidate))
                    return candidate;
            }
        }
    }
    return "libcourel.so.1";
}

// Until SIGTERM or SIGINT, which are blocked and wait in stop. Should the library have no
// descriptor to give, its ProcessEvents waits instead.
int runUntilStopped(const CourelFactory* api, const sigset_t& stop)
{
    int courelFd = -1;
    if (api->GetEventDescriptor(&courelFd) != COUREL_OK) {
        const timespec now = {0, 0};
        while (sigtimedwait(&stop, nullptr, &now) < 0)
            api->ProcessEvents(200);
        return 0;
    }
    const int signals = ::signalfd(-1, &stop, SFD_CLOEXEC);
    if (signals < 0) {
        std::fprintf(stderr, "courel-host: signalfd: %s\n", std::strerror(errno));
        return 1;
    }
    pollfd fds[2] = {{courelFd, POLLIN, 0}, {signals, POLLIN, 0}};
    int result = 0;
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "courel-host: poll: %s\n", std::strerror(errno));
            result = 1;
            break;
        }
        if (fds[1].revents != 0)
            break;
        if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
            std::fputs("courel-host: the library's event descriptor failed\n", stderr);
            result = 1;
            break;
        }
        if ((fds[0].revents & POLLIN) != 0)
            api->Dispatch();
    }
    ::close(signals);
    return result;
}

int fail(const char* what, int code, const CourelFactory* api)
{
    std::fprintf(stderr, "courel-host: %s failed (%d): %s\n", what, code, api ? api->LastError() : "");
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string library;
    const char* send[3] = {nullptr, nullptr, nullptr};
    Host host;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--library" && i + 1 < argc) {
            library = argv[++i];
        } else if (arg == "--sessions") {
            host.sessions = true;
        } else if (arg == "--send" && i + 3 < argc) {
            send[0] = argv[++i];
            send[1] = argv[++i];
            send[2] = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--version") {
            std::puts("courel-host " COUREL_HOST_VERSION);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (library.empty())
        library = defaultLibrary();

    // Blocked before the library starts any thread, so the signals wait for the loop below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);

    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "courel-host: cannot load %s: %s\n", library.c_str(), ::dlerror());
        return 1;
    }
    using GetClassObject = int (*)(const char*, const CourelFactory**);
    auto getClassObject = reinterpret_cast<GetClassObject>(::dlsym(handle, "DllGetClassObject"));
    const CourelFactory* api = nullptr;
    if (!getClassObject || getClassObject("AddIn.Courel", &api) != COUREL_OK || !api
        || api->abiVersion != COUREL_ABI_VERSION || api->size < sizeof(CourelFactory)) {
        std::fprintf(stderr, "courel-host: %s offers no usable Courel class\n", library.c_str());
        return 1;
    }

    CourelInstance* instance = api->Create();
    if (!instance)
        return fail("Create", COUREL_E_ARGUMENT, api);
    host.api = api;
    host.instance = instance;
    const CourelConnection connection = {sizeof(CourelConnection), &host, lookup, nullptr};
    int code = api->Init(instance, &connection);
    if (code != COUREL_OK)
        return fail("Init", code, api);

    if (send[0]) {
        code = api->SendMessageTo1C(instance, send[0], send[1], send[2]);
        if (code != COUREL_OK)
            return fail("SendMessageTo1C", code, api);
    } else {
        code = api->Attach(instance);
        if (code != COUREL_OK)
            return fail("Attach", code, api);
        std::fputs("courel-host: attached, waiting for events\n", stderr);
        code = runUntilStopped(api, stop);
    }
    api->Done(instance);
    api->Release(instance);
    return code;
}
