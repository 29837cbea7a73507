#pragma once

namespace pellix::host::linux_host {

// Pellix's name on this desktop: its application id, which is its name on the session bus and the name of
// its instance lock file; its object path on the bus; and the D-Bus error with which an instance that is
// quitting refuses work.
inline constexpr char kApplicationId[] = "app.pellix.Pellix";
inline constexpr char kApplicationObjectPath[] = "/app/pellix/Pellix";
inline constexpr char kQuittingError[] = "app.pellix.Pellix.Error.Quitting";

}  // namespace pellix::host::linux_host
