#pragma once

#include <QByteArray>
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

// What every harness shares: one application object for Qt, and a failed property that stops
// the run with the input's description (libFuzzer then saves the input).
namespace nelk::fuzz {

inline void ensureApp()
{
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "fuzz";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
}

[[noreturn]] inline void fail(const char* what, const QByteArray& detail = QByteArray())
{
    std::fprintf(stderr, "property failed: %s %s\n", what, detail.toHex().left(400).constData());
    std::abort();
}

inline void require(bool holds, const char* what, const QByteArray& detail = QByteArray())
{
    if (!holds)
        fail(what, detail);
}

// A small deterministic generator for chunk sizes and choices taken from the input.
struct Choices {
    quint32 x;
    explicit Choices(quint32 seed) : x(seed | 1u) {}
    quint32 next()
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }
    int upTo(int n) { return int(next() % quint32(n)) + 1; }
};

}  // namespace nelk::fuzz
