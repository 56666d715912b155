#pragma once

#include <QList>
#include <QString>

struct PacedOptions {
    QString nelk;          // the nelk program
    int size = 65536;      // bytes of the file
    QList<int> rates;      // bits per second
    QList<int> roundTrips; // ms
    bool lrzsz = true;     // a row for sz/rz when they are installed
};

// Two nelk programs through a paced relay with a round-trip delay: one table of downloads and
// uploads at every rate and round trip, and sz/rz through the same relay. Returns the number
// of failed runs.
int runPaced(const PacedOptions& options);
