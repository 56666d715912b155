#pragma once

#include <QString>

namespace nelk {

class StoreServices;

// User folders are stored relative to the users folder when they lie inside it ("./Ivan"),
// otherwise as full paths. The base is the users folder, which ends with "/". A stored ".\Ivan"
// written on the original platform reads as the same relative folder.

// "/app/Users/Ivan" with the base "/app/Users/" gives "./Ivan"; a path outside the base is
// returned unchanged. Only a whole leading folder counts as inside: "/app/UsersOld/x" stays.
QString MakeRelativePath(const QString& base, const QString& path);
// "./Ivan" (or ".\Ivan") with the base "/app/Users/" gives "/app/Users/Ivan"; any other path is
// returned unchanged.
QString MakeFullPath(const QString& base, const QString& path);
// True for the relative form, in either spelling.
bool isRelativeUserPath(const QString& path);

// Creates the folder with its missing parents. Reports its own failures (path not found,
// permission denied, any other) and returns false; a root has no parent and gives false.
bool CreateFolderTree(StoreServices& station, const QString& path);

}  // namespace nelk
