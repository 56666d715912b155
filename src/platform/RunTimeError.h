#pragma once

#include <QString>

#include <exception>

namespace nelk {

// A run-time failure with the number and description the operator and the peers know it by
// (5, 7, 52, 53, 58, 70, 75, 76, 8002, 8005, 8015, 1000-1004, ...). Thrown by the platform
// layer and caught where a routine turns failures into a result, a report or an error line.
class RunTimeError : public std::exception {
public:
    RunTimeError(int number, QString description);

    int number() const { return m_number; }
    const QString& description() const { return m_description; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    int m_number;
    QString m_description;
    QByteArray m_what;
};

// Well-known numbers.
namespace Err {
inline constexpr int AccessDenied = 5;  // "Permission denied" / not executable
inline constexpr int OutOfMemory = 7;
inline constexpr int BadFileNameOrNumber = 52;
inline constexpr int FileNotFound = 53;
inline constexpr int FileAlreadyExists = 58;
inline constexpr int PermissionDenied = 70;
inline constexpr int PathFileAccess = 75;
inline constexpr int PathNotFound = 76;
inline constexpr int InvalidPortNumber = 8002;
inline constexpr int PortAlreadyOpen = 8005;
inline constexpr int InvalidSettings = 8015;
}  // namespace Err

}  // namespace nelk
