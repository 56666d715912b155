#pragma once

#include <QList>
#include <QString>

struct PacedOptions {
    QString nelk;          // the nelk program
    int size = 0;          // bytes of the file; 0: `seconds` of the line at each rate
    int seconds = 20;      // the file's length in line time when no size is given
    QList<int> rates;      // bits per second
    QList<int> roundTrips; // ms
    bool extension = true; // rows with [Link] Extensions on at both ends
    bool classic = true;   // rows with it off at both ends
    bool lrzsz = true;     // a row for sz/rz when they are installed
};

// Two nelk programs through a paced relay with a round-trip delay: at every rate and round trip
// a download and an upload with the extension and without it, and sz/rz through the same relay,
// in one table with the share of the line and the ratio to sz/rz. Returns the number of failed
// runs.
int runPaced(const PacedOptions& options);
