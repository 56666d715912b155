#pragma once

#include <QString>

namespace nelk {

// Paths from the link were written for a file system that ignores letter case; this one does
// not. A path is matched one component at a time against the real entries, ignoring case.
// Where several entries match a component, the one that leads to an existing path wins (the
// exact spelling first, then name order); when none does, the first. From the first component
// that matches nothing on, the rest is kept as written.
class CaseInsensitivePath {
public:
    // "/" or "\" separate components; "." and ".." are taken lexically. A relative path is taken
    // from base, or from the working folder when base is empty. exists: every component matched.
    static QString resolve(const QString& path, const QString& base = QString(), bool* exists = nullptr);
};

}  // namespace nelk
