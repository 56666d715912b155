#pragma once

#include <QList>
#include <QString>

#include <QPair>
#include <QStringList>

struct PacedOptions {
    QString nelk;                  // the nelk program
    int size = 0;                  // bytes of the file; 0: `seconds` of the line at each rate
    int seconds = 20;              // the file's length in line time when no size is given
    QList<int> rates;              // bits per second; 0 = unpaced
    QList<int> roundTrips;         // ms
    QList<QPair<int, int>> paths;  // (bits per second, round trip ms) beside rates x roundTrips
    QList<int> fileCounts;         // files of fileSize bytes in one call instead of one file of `size`
    int fileSize = 1024;
    bool download = true;                        // the calling program fetches
    bool upload = true;                          // the calling program delivers
    bool extension = true;                       // rows with [Link] Extensions on at both ends
    bool classic = true;                         // rows with it off at both ends
    bool lrzsz = true;                           // a row for sz/rz when they are installed
    QStringList lines{QStringLiteral("plain")};  // the line variants of the nelk rows
};

// Two nelk programs through a paced relay with a round-trip delay: at every rate and round trip
// a download and an upload with the extension and without it, and sz/rz through the same relay,
// in one table with the share of the line and the ratio to sz/rz. Returns the number of failed
// runs.
int runPaced(const PacedOptions& options);
// The line variants runPaced knows ("plain": TCP between the modems as it is).
QStringList lineVariants();

// Calls one after another between two nelk programs (the calling one driven over a private
// D-Bus bus), each asking for the files waiting; the resident memory of both programs and the
// seconds per call after each count of calls. Returns the number of failed calls.
int runCalls(const QString& nelk, const QList<int>& counts);
