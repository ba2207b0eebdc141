// What the two D-Bus peer programs of bench/compare share: where the peer's object answers, and
// how each joins the bus.
#pragma once

#include <dbus/dbus.h>

#include <cstdio>

namespace peer {

inline constexpr const char* kObjectPath = "/bench";
inline constexpr const char* kInterface = "bench.Peer";

// A private connection to the bus at `address`, registered with it; null, with the reason printed
// after `program`, when either step fails.
inline DBusConnection* connectToBus(const char* program, const char* address) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(address, &error);
    if (connection != nullptr && dbus_bus_register(connection, &error)) {
        return connection;
    }
    std::fprintf(stderr, "%s: cannot connect: %s\n", program, error.message);
    dbus_error_free(&error);
    if (connection != nullptr) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
    return nullptr;
}

}  // namespace peer
