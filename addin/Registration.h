#pragma once

#include <QString>

namespace courel {

// The component's registration: $XDG_CONFIG_HOME/addins/AddIn.Courel.ini (or ~/.config/...).
QString registrationFile();
// Both throw Failure (COUREL_E_FILE) when the file cannot be written or removed.
void registerComponent();
void unregisterComponent();

}  // namespace courel
