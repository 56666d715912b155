#pragma once

#include <courel/courel.h>

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <vector>

namespace courel::test {

// The host's side of the add-in: a connection object that records every call of its members
// (name first, then the arguments), can lack a member or fail one with a code, and counts
// how often the add-in gave it back.
struct RecordingHost {
    std::vector<QStringList> calls;
    QSet<QString> missing;        // members the object does not offer
    QHash<QString, int> failing;  // member -> the code it returns
    int releases = 0;
    // When set, each external event is recorded with the session name the add-in gives it.
    const CourelInstance* sessionOf = nullptr;

    CourelConnection connection()
    {
        return CourelConnection{sizeof(CourelConnection), this, &RecordingHost::lookup, &RecordingHost::release};
    }

    // The external events only, each as "source|event|data".
    QStringList events() const
    {
        QStringList out;
        for (const QStringList& call : calls) {
            if (call.value(0) == QLatin1String("ExternalEvent"))
                out << call.mid(1).join(QLatin1Char('|'));
        }
        return out;
    }

private:
    int record(const char* member, const char* const* args, int count)
    {
        QStringList call{QString::fromLatin1(member)};
        for (int i = 0; i < count; ++i)
            call << QString::fromUtf8(args[i]);
        if (sessionOf && call.front() == QLatin1String("ExternalEvent"))
            call << QString::fromUtf8(Courel_EventSession(sessionOf));
        calls.push_back(call);
        return failing.value(call.front(), 0);
    }

    static int registerProfileAs(void* object, const char* const* args, int count)
    {
        return static_cast<RecordingHost*>(object)->record("RegisterProfileAs", args, count);
    }
    static int externalEvent(void* object, const char* const* args, int count)
    {
        return static_cast<RecordingHost*>(object)->record("ExternalEvent", args, count);
    }
    static CourelMember lookup(void* object, const char* name)
    {
        const QString member = QString::fromLatin1(name);
        if (static_cast<RecordingHost*>(object)->missing.contains(member))
            return nullptr;
        if (member == QLatin1String("RegisterProfileAs"))
            return &RecordingHost::registerProfileAs;
        if (member == QLatin1String("ExternalEvent"))
            return &RecordingHost::externalEvent;
        return nullptr;
    }
    static void release(void* object) { ++static_cast<RecordingHost*>(object)->releases; }
};

// An instance released at the end of the scope.
struct Instance {
    Instance() : ptr(Courel_Create()) {}
    ~Instance() { Courel_Release(ptr); }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    operator CourelInstance*() const { return ptr; }
    CourelInstance* ptr;
};

// A recording host and one instance; the connection goes back to the host before either is gone.
struct Hosted {
    ~Hosted() { Courel_Done(instance); }
    int init()
    {
        const CourelConnection c = host.connection();
        return Courel_Init(instance, &c);
    }
    RecordingHost host;
    Instance instance;
};

}  // namespace courel::test
